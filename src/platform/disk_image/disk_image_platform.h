// The files inside an emulator's disk image, as one more platform: a path that begins with
// a drive letter and a colon names a file of the image, any other path a file of the host.
// GNU mtools works only on a private working copy of the image in the staging folder
// (working_copy.h), filled through the block device with what the exchange reads; files
// are copied out of it into the staging folder and read there. A new file goes into the
// working copy when it is flushed and is read back and compared there; renames, removals
// and attributes are made there too. What the working copy changed goes into the image in
// one commit under a rollback journal (image_commit.h) when the run is about to tell its
// outcome. FAT has no hard links, so the exchange takes its two-rename path; renames never
// replace. The whole run holds a write lock on the image file of the kind emulators take on
// the images they have open; --info and --check hold a shared lock and refuse an image that
// QEMU writes. Images in other formats than raw are served by qemu-nbd behind the device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/image_commit.h"
#include "platform/disk_image/mtools_runner.h"
#include "platform/disk_image/partitions.h"
#include "platform/disk_image/working_copy.h"
#include "platform/platform.h"
#include "platform/posix/system_calls.h"

namespace kedro {

class DiskImagePlatform final : public Platform {
public:
    // `host` serves the host's files, the staging folder, the console and the keyboard.
    DiskImagePlatform(Platform& host, std::string imagePath, MtoolsRunner& mtools, SystemCalls& calls = realSystemCalls(),
                      ImageAccess access = ImageAccess::ReadWrite);
    ~DiskImagePlatform() override;

    // Opens, locks and reads the layout of the image, and checks that each path of it names
    // a FAT drive that the image has.
    Preparation prepareFor(const std::vector<std::string>& paths) override;

    Handle openRead(const std::string& path) override;
    Handle create(const std::string& path) override;
    std::int32_t length(Handle h) override { return fromHost(host_.length(h)); }
    std::int32_t read(Handle h, void* buffer, std::int32_t count) override { return fromHost(host_.read(h, buffer, count)); }
    std::int32_t write(Handle h, const void* buffer, std::int32_t count) override;
    std::int32_t seek(Handle h, std::uint32_t position) override { return fromHost(host_.seek(h, position)); }
    std::int32_t position(Handle h) override { return fromHost(host_.position(h)); }
    // Between host files as the host copies; a file of the image goes by read and write.
    std::int32_t copyRange(Handle from, Handle to, std::int32_t count) override;
    int writeOut(Handle h) override { return fromHost(host_.writeOut(h)); }
    int flush(Handle h) override;
    int close(Handle h) override;
    int rename(const std::string& oldPath, const std::string& newPath) override;
    int replace(const std::string& from, const std::string& to) override;
    int link(const std::string& existing, const std::string& newName) override;
    int remove(const std::string& path) override;
    PathKind kindOf(const std::string& path) override;
    FolderLock lockFolderOf(const std::string& path) override;
    int flushDirectoryOf(const std::string& path) override;
    int isSameFile(Handle h, const std::string& path) override;
    int copyPermissions(Handle from, Handle to) override { return fromHost(host_.copyPermissions(from, to)); }
    // FAT's attributes (archive, system, hidden, read-only) of one file of the image given to another.
    int copyAttributes(const std::string& from, const std::string& to) override;
    int canCreateIn(const std::string& path) override;
    std::string fileNamedBy(const std::string& path) override;
    int nameFits(const std::string& path) override;
    bool replacesInOneStep(const std::string& path) override;
    Commit commitChanges() override;

    // Another program changed the image behind the lock (a test's own mtools): each folder
    // is listed anew.
    void forgetListings() { listings_.clear(); }

    std::string commandLinePath(const std::string& argument) const override;
    std::size_t longestPath() const override { return host_.longestPath(); }
    int lastError() const override { return lastError_; }
    std::string errorText() const override;
    std::string failureMessage() const override { return failureMessage_; }

    // For one who changes the image while this holds it (a test's fixtures): what the
    // working copy changed goes into the image, and the next call fills a new working copy
    // from the image as it then is. 0, or -1 with the error set.
    int refillFromImage();


private:
    struct ImageFile {
        std::string path;    // as the run names it: C:\VXSERVER\SERVER.EXE
        std::string staged;  // its copy in the staging folder
        bool created = false;
    };
    struct InImage {
        const FatDrive* drive = nullptr;
        std::string name;  // ::/VXSERVER/SERVER.EXE, for mtools
        std::string folder() const;  // ::/VXSERVER, or ::/ for the root
    };

    // Opens and locks the image, reads its layout and makes the staging folder; the
    // refusal when one of them cannot be had.
    Preparation openImage();
    Preparation openFile();   // the image file opened and locked, or the refusal
    Preparation lockImage();  // the lock an emulator takes, or the refusal of an image in use
    Preparation readFormat();  // the image's format and its disk as sectors, or why they cannot be had
    // A journal beside the image put back, or why it cannot be.
    Preparation recoverFromJournal();
    Preparation readLayout();  // the image's FAT drives, or why they cannot be had
    // What the working copy holds back for the image, written into it by commitChanges():
    // 0, or errno's number when the image could not be read to tell.
    int heldBackChanges(CommitSource& source);
    std::string noSuchDrive(const std::string& path) const;  // the refusal of a drive the image lacks
    // mtools' home and its empty settings file in the staging folder, or the refusal.
    Preparation confineMtools();
    bool isImagePath(const std::string& path) const;
    // The entries of one folder by their names in upper case, the folders among them as such.
    using Listing = std::map<std::string, PathKind>;
    // The folder `folder` (::/VXSERVER) of `drive`, listed once while the lock is held;
    // null, with the error set, when it cannot be listed.
    const Listing* listingOf(const FatDrive& drive, const std::string& folder);
    // The folder that holds `name` (an mtools name) is changed by this run: listed anew
    // when it is next asked about.
    void forgetListingOf(const FatDrive& drive, const std::string& name);
    // The drive and the mtools name of an image path; no drive when the image lacks it.
    InImage inImage(const std::string& path) const;
    std::string imageArgument(const FatDrive& drive) const;  // WORKING-COPY@@OFFSET
    // The drive's volume in the working copy, and the folders on the path to `at`: 0 or -1.
    int ready(const InImage& at);
    // The folder's clusters filled, when its parent lists it: 0, 1 when it is not there, or -1.
    int fillFolder(const FatDrive& drive, const std::string& folder);
    int fillFile(const InImage& at);  // the clusters of a file that is read or removed
    // Whether the file at `at` in the working copy holds what `staged` holds: 0, or -1 with
    // the error or the message set.
    int readBackMatches(const InImage& at, const std::string& staged);
    void dropWorkingCopy();  // the next call fills a new one from the image
    // Runs an mtools program; 0, or -1 with EIO and what it said. Whether a name is there
    // is told by the listings, never by mtools' words.
    int runMtools(const std::string& program, const std::vector<std::string>& arguments, std::string* output = nullptr);
    std::string newStagedPath();
    // A handle of a host file, remembered as one.
    Handle hostHandle(Handle h) {
        if (h != kNoHandle) hostFiles_.insert(h);
        return h;
    }
    // The host's result, with the host's error taken over when it failed.
    template <typename Result>
    Result fromHost(Result result) {
        if (result < 0) fail(host_.lastError());
        return result;
    }
    int fail(int errorNumber, std::string text = {});
    int failWithMessage(int errorNumber, std::string message);

    Platform& host_;
    std::string imagePath_;
    MtoolsRunner& mtools_;
    SystemCalls& calls_;
    ImageAccess access_;
    int imageFd_ = -1;
    std::uint64_t diskSize_ = 0;  // the virtual disk's bytes
    ImageFormat format_;
    std::unique_ptr<BlockDevice> device_;  // the disk inside the image
    bool servedByQemu_ = false;
    std::unique_ptr<WorkingCopy> copy_;  // made at the first path of the image
    std::set<std::string> filledFolders_;  // by volume offset and mtools name
    DiskLayout layout_;
    std::string formatName_;
    std::string journalPath_;  // beside the image's resolved path
    ImageIdentity identity_;
    std::string stagingFolder_;
    unsigned stagedCount_ = 0;
    std::map<Handle, ImageFile> imageFiles_;
    std::map<std::string, Listing> listings_;  // by the volume's offset and the folder's name
    std::set<Handle> hostFiles_;
    int lastError_ = 0;
    std::string lastErrorText_;  // what mtools said, when the last failure was its
    std::string failureMessage_;  // the last failure's own message, when it has one
};

}  // namespace kedro

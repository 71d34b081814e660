// The files inside an emulator's disk image, as one more platform: a path that begins with
// a drive letter and a colon names a file of the image, any other path a file of the host.
// Files of the image are copied out with GNU mtools into a private staging folder and read
// there; a new file goes into the image when it is flushed, and the image with it. FAT has
// no hard links, so the exchange takes its two-rename path; renames never replace. The
// whole run holds a write lock on the image file of the kind emulators take on the images
// they have open; --info and --check hold a shared lock and refuse an image that QEMU
// writes. Images in other formats than raw are served by qemu-nbd through the block device.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/mtools_runner.h"
#include "platform/disk_image/partitions.h"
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
    int canCreateIn(const std::string& path) override;
    std::string fileNamedBy(const std::string& path) override;
    int nameFits(const std::string& path) override;
    bool replacesInOneStep(const std::string& path) override;

    std::string commandLinePath(const std::string& argument) const override;
    std::size_t longestPath() const override { return host_.longestPath(); }
    int lastError() const override { return lastError_; }
    std::string errorText() const override;


private:
    struct ImageFile {
        std::string path;    // as the run names it: C:\VXSERVER\SERVER.EXE
        std::string staged;  // its copy in the staging folder
        bool created = false;
    };
    struct InImage {
        const FatDrive* drive = nullptr;
        std::string name;  // ::/VXSERVER/SERVER.EXE, for mtools
    };

    // Opens and locks the image, reads its layout and makes the staging folder; the
    // refusal when one of them cannot be had.
    Preparation openImage();
    Preparation lockImage();   // the lock an emulator takes, or the refusal of an image in use
    Preparation readLayout();  // the image's format, its disk and its FAT drives, or why they cannot be had
    std::string noSuchDrive(const std::string& path) const;  // the refusal of a drive the image lacks
    bool isImagePath(const std::string& path) const;
    // The drive and the mtools name of an image path; no drive when the image lacks it.
    InImage inImage(const std::string& path) const;
    std::string imageArgument(const FatDrive& drive) const;  // IMAGE@@OFFSET
    // Runs an mtools program; 0, or -1 with the error set from what it said.
    int runMtools(const std::string& program, const std::vector<std::string>& arguments, std::string* output = nullptr);
    int flushImage();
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

    Platform& host_;
    std::string imagePath_;
    MtoolsRunner& mtools_;
    SystemCalls& calls_;
    ImageAccess access_;
    int imageFd_ = -1;
    std::unique_ptr<BlockDevice> device_;  // the disk inside the image
    bool servedByQemu_ = false;
    DiskLayout layout_;
    std::string formatName_;
    std::string stagingFolder_;
    unsigned stagedCount_ = 0;
    std::map<Handle, ImageFile> imageFiles_;
    std::set<Handle> hostFiles_;
    int lastError_ = 0;
    std::string lastErrorText_;  // what mtools said, when the last failure was its
};

}  // namespace kedro

// The files inside an emulator's disk image, as one more platform: a path that begins with
// a drive letter and a colon names a file of the image, any other path a file of the host.
//
// The image is read and written here, through the FAT layer (fat_volume.h) over the disk's
// changes (disk_changes.h): the new file's bytes go straight into clusters that every FAT
// copy marks free, as the file is written; every FAT, folder and FSInfo sector the exchange
// changes is held in memory until the commit, which writes them under the journal
// (image_commit.h) when the run is about to tell its outcome. A crash before then leaves
// bytes only in free clusters. FAT has no hard links, so the exchange takes its two-rename
// path; renames never replace.
//
// The whole run holds the image the way an emulator holds the images it runs: an exchange
// shares it with no other program, --info and --check share it with readers only. Images
// in the formats QEMU writes beyond VHD and VDI are served by qemu-nbd where the system has
// it.
//
// The platform is also the run's session (image_session.h): getting ready
// (image_opening.cpp), the file calls (disk_image_platform.cpp), the files made and their
// commit (image_platform_commit.cpp). It words nothing: each refusal is a report.
#pragma once

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/break_hold.h"
#include "platform/disk_image/disk_changes.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/fat_volume.h"
#include "platform/disk_image/format_device.h"
#include "platform/disk_image/host_file.h"
#include "platform/disk_image/image_commit.h"
#include "platform/disk_image/image_report.h"
#include "platform/disk_image/image_session.h"
#include "platform/disk_image/journal_format.h"
#include "platform/disk_image/partitions.h"
#include "platform/disk_image/qemu_formats.h"
#include "platform/platform.h"

namespace kedro {

// What the image platform takes from the system it runs on.
struct ImageServices {
    HostFiles& files;
    BreakHold& breaks;
    QemuFormats* qemu = nullptr;  // none where the system has no qemu-nbd
};

class DiskImagePlatform final : public Platform, public ImageSession {
public:
    // `host` serves the host's files.
    DiskImagePlatform(Platform& host, std::string imagePath, ImageServices services,
                      ImageAccess access = ImageAccess::ReadWrite);
    ~DiskImagePlatform() override;

    // ---- The session.
    Platform& files() override { return *this; }
    // Opens, locks and reads the layout of the image, puts back an interrupted exchange, and
    // checks that each path of it names a FAT drive that the image has, on an undamaged way.
    int prepare(const std::vector<std::string>& paths, ImageReports& said) override;
    // What the journal beside the image would have done, and the journal removed; the image
    // left as it is.
    int discardJournal(ImageReports& said) override;
    int finish(ImageReports& said) override;
    ImageReport takeReport() override;

    // ---- The files.

    Handle openRead(const std::string& path) override;
    Handle create(const std::string& path) override;
    std::int32_t length(Handle h) override;
    std::int32_t read(Handle h, void* buffer, std::int32_t count) override;
    std::int32_t write(Handle h, const void* buffer, std::int32_t count) override;
    std::int32_t seek(Handle h, std::uint32_t position) override;
    std::int32_t position(Handle h) override;
    // Between host files as the host copies; a file of the image goes by read and write.
    std::int32_t copyRange(Handle from, Handle to, std::int32_t count) override;
    int writeOut(Handle h) override;
    int flush(Handle h) override;
    int close(Handle h) override;
    int rename(const std::string& oldPath, const std::string& newPath) override;
    int replace(const std::string& from, const std::string& to) override;
    int link(const std::string& existing, const std::string& newName) override;
    int remove(const std::string& path) override;
    PathKind kindOf(const std::string& path) override;
    FolderLock lockFolderOf(const std::string& path) override;
    int flushDirectoryOf(const std::string& path) override;
    int sameFile(Handle h, const std::string& path, bool& same) override;
    int copyPermissions(Handle from, Handle to) override;
    // FAT's attributes (archive, system, hidden, read-only) of one file of the image given to another.
    int copyAttributes(const std::string& from, const std::string& to) override;
    bool mayCreateIn(const std::string& path) override;
    bool hasRoomFor(const std::string& path, std::uint64_t length) override;
    std::string fileNamedBy(const std::string& path) override;
    bool nameFits(const std::string& path) override;
    bool replacesInOneStep(const std::string& path) override;
    int commitHeldChanges() override;

    std::string commandLinePath(const std::string& argument) const override;
    std::size_t longestPath() const override { return host_.longestPath(); }
    int lastError() const override { return lastError_; }

private:
    friend class DiskImagePlatformPeer;  // a test's: it changes the image while this holds it

    // A file of the image open in this run.
    struct OpenFile {
        char letter = 'C';
        DosPath path;
        std::uint32_t position = 0;
        std::uint32_t length = 0;
        bool created = false;
    };
    // What a file made in this run holds, a checksum for each 512 bytes, so that it can be
    // read back from the image after the commit; kept by its current path.
    struct MadeFile {
        char letter = 'C';
        DosPath path;
        std::uint32_t length = 0;
        std::vector<std::uint32_t> checksums;
        std::string tail;  // the bytes of its last sector, where that is a part of one
    };

    // The steps of getting ready: each 0, or an error number (ECANCELED for a refusal of
    // the image's own) with the refusal added to `said`.
    int openImage(ImageReports& said);
    int openFile(ImageReports& said);      // the image file opened and locked
    int readFormat(ImageReports& said);    // the image's format and its disk as sectors
    int openDevice(ImageReports& said);    // the disk inside the image, in its format
    int openThroughQemu(bool readOnly, ImageReports& said);  // a format QEMU writes, through qemu-nbd
    int recoverFromJournal(ImageReports& said);
    int readLayout(ImageReports& said);    // the image's FAT drives
    // The paths' drives opened and the chains on their ways checked.
    int checkPaths(const std::vector<std::string>& paths, ImageReports& said);
    int refuse(ImageEvent event, ImageReports& said, int error = ECANCELED);
    int refuse(ImageReport report, ImageReports& said, int error = ECANCELED);
    ImageReport reportOf(ImageEvent event) const;
    int openingFailed(int error, ImageReports& said);  // "Error opening disk image"
    int findJournal(ImageReports& said);  // its path, beside the image's resolved path
    // The commit of what is held, once: 0, or an error number; `report_` tells the outcome.
    int commit();

    bool isImagePath(const std::string& path) const;
    DosPath dosPathOf(const std::string& path) const;
    // The FAT volume of a drive letter, opened at its first use; null with the error set.
    FatVolume* volumeOf(char letter);
    FatVolume* volumeOf(const std::string& path) { return volumeOf(driveLetterOf(path)); }
    char driveLetterOf(const std::string& path) const;
    const FatDrive* driveOf(char letter) const;
    // A change of a volume had whole or not at all (begun with changes_->beginChange()):
    // where `error` tells that it failed, part way perhaps, what it held is taken back, and
    // the volume is read anew at its next use, since what its object knew may no longer hold.
    int wholeOrNothing(int error, char letter);
    // The FAT layer's failure taken over: a damaged volume or a full root gets its report.
    int failFromVolume(int errorNumber, char letter, const FatVolume& volume);
    // The volume of `letter` could not be opened: the error of that, for a run getting ready.
    int volumeRefusal(ImageReports& said);
    MadeFile* madeFileAt(char letter, const DosPath& path);
    // The checksums of a made file's sectors that a write changed.
    int noteWritten(OpenFile& file, std::uint32_t at, const char* bytes, std::uint32_t count);
    // The files made in this run, read back from the image past everything held: 0 with
    // `same` told, or the error number.
    int readBackMadeFiles(bool& same);
    HeldTables heldTables();
    JournalImage journalImage() const;

    Handle hostHandle(Handle h);
    template <typename Result>
    Result fromHost(Result result) {
        if (result < 0) fail(host_.lastError());
        return result;
    }
    int fail(int errorNumber);
    int failWithReport(int errorNumber, ImageReport report);
    bool refuse(int errorNumber);                           // a no, with the error set
    bool refuseWith(int errorNumber, ImageReport report);  // a no, with its report

    Platform& host_;
    std::string imagePath_;
    ImageServices services_;
    ImageAccess access_;
    std::unique_ptr<HostFile> image_;
    std::uint64_t fileLength_ = 0;  // the image file's, when it was opened
    ImageFormat format_;
    std::unique_ptr<FormatDevice> formatDevice_;  // the formats read here
    std::unique_ptr<BlockDevice> qemuDevice_;     // the formats qemu-nbd serves
    BlockDevice* device_ = nullptr;               // whichever of the two
    std::unique_ptr<DiskChanges> changes_;
    DiskLayout layout_;
    std::string journalPath_;  // beside the image's resolved path
    std::map<char, std::unique_ptr<FatVolume>> volumes_;
    std::set<char> stale_;  // volumes whose object is dropped at their next use
    std::map<Handle, OpenFile> openFiles_;
    std::vector<MadeFile> madeFiles_;
    std::vector<Handle> hostFiles_;
    Handle nextHandle_ = 1 << 24;  // above every handle the host gives
    int lastError_ = 0;
    ImageReport report_;  // the last failure's own reason, or the commit's warning
};

}  // namespace kedro

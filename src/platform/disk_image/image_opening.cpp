// Getting ready for a run inside a disk image: the image opened and locked, its format and
// its disk read, an interrupted exchange put back, its layout read and the run's paths
// checked. Each step ends in a report, never in words.
#include <cerrno>

#include "platform/disk_image/disk_image_platform.h"
#include "platform/disk_image/dos_path.h"
#include "platform/disk_image/journal_file.h"
#include "platform/disk_image/journal_recovery.h"
#include "platform/disk_image/error_numbers.h"

namespace kedro {

namespace {

// The bytes of the image file from `at`, as many as there are up to `count`.
std::string bytesAt(HostFile& file, std::uint64_t at, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    if (file.readAt(at, bytes.data(), count, got) != 0) got = 0;
    bytes.resize(got);
    return bytes;
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

ImageReport DiskImagePlatform::reportOf(ImageEvent event) const {
    ImageReport report = imageReport(event, imagePath_);
    report.format = format_.name;
    return report;
}

int DiskImagePlatform::refuse(ImageReport report, ImageReports& said, int error) {
    said.push_back(std::move(report));
    return error;
}

int DiskImagePlatform::refuse(ImageEvent event, ImageReports& said, int error) { return refuse(reportOf(event), said, error); }

int DiskImagePlatform::openingFailed(int error, ImageReports& said) {
    ImageReport report = reportOf(ImageEvent::OpenFailed);
    report.errorNumber = error;
    return refuse(report, said, error);
}

int DiskImagePlatform::findJournal(ImageReports& said) {
    // The journal lies beside the image's own name, whatever link leads to it.
    std::string resolved;
    if (const int error = services_.files.resolve(imagePath_, resolved); error != 0) return openingFailed(error, said);
    journalPath_ = journalPathOf(resolved);
    return 0;
}

int DiskImagePlatform::openFile(ImageReports& said) {
    const ImageOpening how = access_ == ImageAccess::ReadOnly ? ImageOpening::Inspection : ImageOpening::Exchange;
    const int error = services_.files.openImage(imagePath_, how, image_);
    if (error == EBUSY) return refuse(ImageEvent::InUse, said);
    if (error != 0) {
        // An image that cannot be written here cannot be put back either.
        HostEntry journal;
        const bool journalThere = services_.files.entryAt(journalPath_, journal) != 0 ||
                                  journal.kind != HostEntry::Kind::Missing;
        if ((error == EACCES || error == EPERM || error == EROFS) && journalThere) {
            return refuse(ImageEvent::InterruptedExchange, said);
        }
        return openingFailed(error, said);
    }
    if (how == ImageOpening::Exchange) {
        // A program that opened the image without a lock (DOSBox, an emulator) is seen by its
        // open file.
        OtherOpener who;
        if (services_.files.openElsewhere(*image_, who) == EBUSY) {
            ImageReport report = reportOf(ImageEvent::OpenedElsewhere);
            report.detail = who.program;
            report.number = static_cast<std::uint64_t>(who.process);
            return refuse(report, said, EBUSY);
        }
    }
    return 0;
}

int DiskImagePlatform::readFormat(ImageReports& said) {
    std::uint32_t names = 0;
    if (const int error = services_.files.namesOf(*image_, names); error != 0) return openingFailed(error, said);
    // Every name of the image must find its journal, and it lies beside one of them.
    if (names > 1) return refuse(ImageEvent::MoreThanOneName, said);
    if (const int error = image_->length(fileLength_); error != 0) return openingFailed(error, said);
    const std::string head = bytesAt(*image_, 0, 512);
    const std::string tail = fileLength_ >= 512 ? bytesAt(*image_, fileLength_ - 512, 512) : "";
    format_ = imageFormatOf(head, tail, fileLength_);
    return openDevice(said);
}

int DiskImagePlatform::openDevice(ImageReports& said) {
    switch (format_.verdict) {
        case FormatVerdict::Differencing: return refuse(ImageEvent::Differencing, said);
        case FormatVerdict::CannotWrite: return refuse(ImageEvent::CannotWrite, said);
        case FormatVerdict::Encrypted: return refuse(ImageEvent::Encrypted, said);
        case FormatVerdict::Served: break;
    }
    const bool readOnly = access_ == ImageAccess::ReadOnly;
    volumes_.clear();
    changes_.reset();
    if (!format_.driver.empty()) {
        if (const int error = openThroughQemu(readOnly, said); error != 0) return error;
        device_ = qemuDevice_.get();
    } else {
        FormatProblem problem = FormatProblem::None;
        if (const int error = openFormatDevice(*image_, format_, readOnly, formatDevice_, problem); error != 0) {
            ImageReport report = reportOf(problem == FormatProblem::None ? ImageEvent::OpenFailed : ImageEvent::NotValid);
            report.errorNumber = error;
            report.formatProblem = problem;
            return refuse(report, said, error);
        }
        device_ = formatDevice_.get();
    }
    changes_ = std::make_unique<DiskChanges>(*device_);
    return 0;
}

int DiskImagePlatform::openThroughQemu(bool readOnly, ImageReports& said) {
    QemuFormats* qemu = services_.qemu;
    if (!qemu) return refuse(ImageEvent::WrittenOnlyOnLinux, said);
    // A damaged container is refused before anything is written into it: qemu-nbd would read
    // zeros where its data is gone. An inspection is refused as the exchange would be, so
    // that --check tells the truth.
    const bool checking = checkedBeforeWriting(format_.driver);
    if (const std::string missing = qemu->missingProgram(checking); !missing.empty()) {
        ImageReport report = reportOf(ImageEvent::NeedsProgram);
        report.path = missing;
        return refuse(report, said);
    }
    if (checking) {
        QemuCheck check;
        if (const int error = qemu->check(imagePath_, format_.driver, check); error != 0) return openingFailed(error, said);
        if (!check.missingBackingFile.empty()) {
            ImageReport report = reportOf(ImageEvent::MissingBackingFile);
            report.path = check.missingBackingFile;
            return refuse(report, said);
        }
        if (check.damaged) {
            ImageReport report = reportOf(ImageEvent::DamagedContainer);
            report.qemuFinding = check.finding;
            report.number = static_cast<std::uint64_t>(check.errors);
            return refuse(report, said);
        }
    }
    switch (const int error = qemu->open(imagePath_, format_.driver, readOnly, qemuDevice_)) {
        case 0: return 0;
        case ELIBACC: {
            ImageReport report = reportOf(ImageEvent::LibraryMissing);
            const MissingLibrary missing = qemu->missingLibrary();
            report.path = missing.soname;
            report.detail = missing.reason;
            return refuse(report, said, error);
        }
        default: return openingFailed(error, said);
    }
}

int DiskImagePlatform::recoverFromJournal(ImageReports& said) {
    // A break waits until the image is put back and its journal gone.
    const HeldBreaks held(services_.breaks);
    const RecoveryPlace place{services_.files, *image_, *device_, imagePath_, journalPath_, device_->size(),
                              formatDevice_ ? formatDevice_->identity() : std::string()};
    HostEntry journal, draft;
    // Only names seen to hold nothing are passed by: one that cannot be looked at may hide a
    // journal, and the recovery looks again and tells why it cannot.
    const int journalLook = services_.files.entryAt(journalPath_, journal);
    const int draftLook = services_.files.entryAt(journalDraftPathOf(journalPath_), draft);
    if (journalLook == 0 && draftLook == 0 && journal.kind == HostEntry::Kind::Missing &&
        draft.kind == HostEntry::Kind::Missing) {
        return 0;
    }
    // Put back, the journal goes from the image's folder.
    if (services_.files.mayWrite(folderOf(journalPath_)) != 0) return refuse(ImageEvent::InterruptedExchange, said);
    Recovery recovered;
    const int error = recoverImage(place, recovered);
    if (recovered.report) said.push_back(recovered.report);
    if (error != 0) return error;
    // The format's tables were put back in its file: it reads them anew.
    if (recovered.fileChanged) return openDevice(said);
    return 0;
}

int DiskImagePlatform::readLayout(ImageReports& said) {
    LayoutProblem problem = LayoutProblem::None;
    const int error = diskLayoutOf(*device_, layout_, problem);
    ImageReport report = reportOf(ImageEvent::None);
    report.layout = layout_;
    if (problem != LayoutProblem::None) {
        report.event = ImageEvent::DamagedTable;
        report.layoutProblem = problem;
    } else if (error != 0) {
        report.event = ImageEvent::ReadFailed;
        report.errorNumber = error;
    } else if (layout_.gpt) {
        report.event = ImageEvent::GptTable;
    } else if (layout_.drives.empty()) {
        report.event = ImageEvent::NoFatVolume;
    } else {
        return 0;
    }
    return refuse(report, said);
}

int DiskImagePlatform::openImage(ImageReports& said) {
    if (const int error = findJournal(said); error != 0) return error;
    if (const int error = openFile(said); error != 0) return error;
    // An inspection that finds an interrupted exchange puts the image back as a run does:
    // with the image open for writing and shared with no other program.
    HostEntry journal;
    services_.files.entryAt(journalPath_, journal);
    if (access_ == ImageAccess::ReadOnly && journal.kind != HostEntry::Kind::Missing) {
        if (services_.files.mayWrite(imagePath_) != 0) return refuse(ImageEvent::InterruptedExchange, said);
        image_.reset();
        access_ = ImageAccess::ReadWrite;
        if (const int error = openFile(said); error != 0) return error;
    }
    if (const int error = readFormat(said); error != 0) return error;
    // Under the lock, before anything of the image is read.
    if (const int error = recoverFromJournal(said); error != 0) return error;
    return readLayout(said);
}

int DiskImagePlatform::volumeRefusal(ImageReports& said) {
    if (report_) return refuse(takeReport(), said, lastError_);
    return openingFailed(lastError_, said);
}

int DiskImagePlatform::checkPaths(const std::vector<std::string>& paths, ImageReports& said) {
    for (const std::string& path : paths) {
        if (!isImagePath(path)) continue;
        const char letter = driveLetterOf(path);
        if (!driveOf(letter)) {
            ImageReport report = reportOf(ImageEvent::NoSuchDrive);
            report.letter = letter;
            report.layout = layout_;
            return refuse(report, said);
        }
        FatVolume* volume = volumeOf(letter);
        if (!volume) return volumeRefusal(said);
        // The file, its neighbours (the backups among them) and every folder on its way.
        if (const int error = volume->check({dosPathOf(path)}, true); error != 0) {
            failFromVolume(error, letter, *volume);
            return volumeRefusal(said);
        }
    }
    return 0;
}

int DiskImagePlatform::prepare(const std::vector<std::string>& paths, ImageReports& said) {
    // A name DOS could not read is refused before the image is opened: a character outside
    // code page 850 cannot be written.
    for (const std::string& path : paths) {
        if (isImagePath(path) && !isDosPath(path)) {
            ImageReport report = reportOf(ImageEvent::NotDosPath);
            report.path = path;
            return refuse(report, said);
        }
    }
    // A line that tells of the image put back comes first.
    if (!image_) {
        if (const int error = openImage(said); error != 0) return error;
    }
    if (const int error = checkPaths(paths, said); error != 0) return error;
    // The line names the drive of the first path in the image; the run puts the server first.
    const FatDrive* shown = nullptr;
    for (const std::string& path : paths) {
        if (isImagePath(path) && !shown) shown = driveOf(driveLetterOf(path));
    }
    ImageReport line = reportOf(shown ? ImageEvent::Opened : ImageEvent::OpenedNoDrive);
    if (shown) {
        line.letter = shown->letter;
        line.fatType = shown->fatType;
        line.number = shown->firstSector;
    }
    said.push_back(line);
    return 0;
}

int DiskImagePlatform::discardJournal(ImageReports& said) {
    if (const int error = findJournal(said); error != 0) return error;
    if (!image_) {
        if (const int error = openFile(said); error != 0) return error;
        if (const int error = readFormat(said); error != 0) return error;
    }
    const HeldBreaks held(services_.breaks);
    const RecoveryPlace place{services_.files, *image_, *device_, imagePath_, journalPath_, device_->size(),
                              formatDevice_ ? formatDevice_->identity() : std::string()};
    Recovery discarded;
    const int error = kedro::discardJournal(place, discarded);
    if (discarded.report) said.push_back(discarded.report);
    return error;
}

}  // namespace kedro

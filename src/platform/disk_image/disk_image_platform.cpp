#include "platform/disk_image/disk_image_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/disk_image/dos_path.h"
#include "platform/disk_image/image_commit.h"
#include "platform/disk_image/image_messages.h"
#include "platform/disk_image/journal_file.h"
#include "platform/disk_image/journal_format.h"
#include "platform/disk_image/journal_recovery.h"
#include "platform/paths.h"

namespace kedro {

namespace {

constexpr std::uint32_t kPiece = 1 << 20;  // what a read back reads at a time
constexpr std::uint32_t kChecked = 512;    // the bytes of a made file behind one checksum
constexpr std::uint8_t kFatAttributes = 0x27;  // archive, system, hidden, read-only

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

Platform::Preparation refused(const std::string& message) { return {false, message}; }

// The bytes of the image file from `at`, as many as there are up to `count`.
std::string bytesAt(HostFile& file, std::uint64_t at, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    if (file.readAt(at, bytes.data(), count, got) != 0) got = 0;
    bytes.resize(got);
    return bytes;
}

// The bytes per sector a volume's boot sector at `firstSector` gives.
unsigned sectorSizeAt(DiskChanges& disk, std::uint64_t firstSector) {
    unsigned char boot[512] = {};
    disk.read(firstSector * 512, boot, sizeof boot);
    return static_cast<unsigned>(boot[0x0B] | boot[0x0C] << 8);
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

}  // namespace

DiskImagePlatform::DiskImagePlatform(Platform& host, std::string imagePath, ImageServices services, ImageAccess access)
    : host_(host), imagePath_(std::move(imagePath)), services_(services), access_(access) {}

DiskImagePlatform::~DiskImagePlatform() {
    // The volumes and the devices go before the image, whose closing lets go of its lock: no
    // emulator can start on the image while qemu-nbd still serves it.
    volumes_.clear();
    changes_.reset();
    qemuDevice_.reset();
    formatDevice_.reset();
    for (const Handle h : hostFiles_) host_.close(h);
    image_.reset();
}

// ---- Getting ready.

Platform::Preparation DiskImagePlatform::openFile() {
    const ImageOpening how = access_ == ImageAccess::ReadOnly ? ImageOpening::Inspection : ImageOpening::Exchange;
    const int error = services_.files.openImage(imagePath_, how, image_);
    if (error == EBUSY) return refused(imageInUse(imagePath_));
    if (error != 0) {
        // An image that cannot be written here cannot be put back either.
        HostEntry journal;
        const bool journalThere = services_.files.entryAt(journalPath_, journal) != 0 ||
                                  journal.kind != HostEntry::Kind::Missing;
        if ((error == EACCES || error == EPERM || error == EROFS) && journalThere) {
            return refused(interruptedExchangeRefusal(imagePath_));
        }
        return refused(errorOpening(imagePath_, error));
    }
    if (how == ImageOpening::Exchange) {
        // A program that opened the image without a lock (DOSBox, an emulator) is seen by its
        // open file.
        OtherOpener who;
        if (services_.files.openElsewhere(*image_, who) == EBUSY) return refused(openElsewhereRefusal(imagePath_, who));
    }
    return {};
}

Platform::Preparation DiskImagePlatform::readFormat() {
    std::uint32_t names = 0;
    if (const int error = services_.files.namesOf(*image_, names); error != 0) return refused(errorOpening(imagePath_, error));
    // Every name of the image must find its journal, and it lies beside one of them.
    if (names > 1) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ +
                       " has more than one name (hard links); kedro cannot keep a journal beside it.\n\n");
    }
    if (const int error = image_->length(fileLength_); error != 0) return refused(errorOpening(imagePath_, error));
    const std::string head = bytesAt(*image_, 0, 512);
    const std::string tail = fileLength_ >= 512 ? bytesAt(*image_, fileLength_ - 512, 512) : "";
    format_ = imageFormatOf(head, tail, fileLength_);
    return openDevice();
}

Platform::Preparation DiskImagePlatform::openDevice() {
    switch (format_.verdict) {
        case FormatVerdict::Differencing:
            return refused("\a\n  ERROR: " + imagePath_ + " is a " + format_.name +
                           " disk image; convert it to a raw image first (qemu-img convert -O raw).\n\n");
        case FormatVerdict::CannotWrite:
            return refused("\a\n  ERROR: Disk image " + imagePath_ + " is a " + format_.name +
                           " image, which kedro cannot write.\n\n");
        case FormatVerdict::Encrypted:
            return refused("\a\n  ERROR: Disk image " + imagePath_ + " is encrypted; kedro cannot open it.\n\n");
        case FormatVerdict::Served: break;
    }
    const bool readOnly = access_ == ImageAccess::ReadOnly;
    volumes_.clear();
    changes_.reset();
    if (!format_.driver.empty()) {
        const Preparation served = openThroughQemu(readOnly);
        if (!served.ready) return served;
        device_ = qemuDevice_.get();
    } else {
        FormatProblem problem = FormatProblem::None;
        const int error = openFormatDevice(*image_, format_, readOnly, formatDevice_, problem);
        if (error != 0) {
            if (problem == FormatProblem::None) return refused(errorOpening(imagePath_, error));
            return refused(notValidImage(imagePath_, format_.name, formatProblemText(problem)));
        }
        device_ = formatDevice_.get();
    }
    changes_ = std::make_unique<DiskChanges>(*device_);
    return {};
}

Platform::Preparation DiskImagePlatform::openThroughQemu(bool readOnly) {
    QemuFormats* qemu = services_.qemu;
    if (!qemu) return refused(writtenOnlyOnLinux(imagePath_, format_.name));
    // A damaged container is refused before anything is written into it: qemu-nbd would read
    // zeros where its data is gone. An inspection is refused as the exchange would be, so
    // that --check tells the truth.
    const bool checking = checkedBeforeWriting(format_.driver);
    if (qemu->missingProgram(checking) != "") {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " is a " + format_.name + " image, which needs " +
                       qemu->missingProgram(checking) + "; install the package qemu-utils.\n\n");
    }
    if (checking) {
        QemuCheck check;
        if (const int error = qemu->check(imagePath_, format_.driver, check); error != 0) {
            return refused(errorOpening(imagePath_, error));
        }
        const std::string damaged = damagedContainerRefusal(imagePath_, format_.name, check);
        if (!damaged.empty()) return refused(damaged);
    }
    switch (const int error = qemu->open(imagePath_, format_.driver, readOnly, qemuDevice_)) {
        case 0: return {};
        case ELIBACC: return refused(qemu->libraryRefusal());
        default: return refused(errorOpening(imagePath_, error));
    }
}

Platform::Preparation DiskImagePlatform::recoverFromJournal() {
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
        return {};
    }
    // Put back, the journal goes from the image's folder.
    if (services_.files.mayWrite(folderOf(journalPath_)) != 0) return refused(interruptedExchangeRefusal(imagePath_));
    const Recovery recovered = recoverImage(place);
    if (!recovered.ready) return refused(recovered.text);
    if (recovered.fileChanged) {
        // The format's tables were put back in its file: it reads them anew.
        const Preparation reopened = openDevice();
        if (!reopened.ready) return reopened;
    }
    return {true, recovered.text};
}

Platform::Preparation DiskImagePlatform::readLayout() {
    LayoutProblem problem = LayoutProblem::None;
    const int unread = diskLayoutOf(*device_, layout_, problem);
    if (unread != 0 && problem == LayoutProblem::None) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " could not be read : " + errorTextFor(unread) + "\n");
    }
    if (problem != LayoutProblem::None) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " has a damaged partition table (" +
                       layoutProblemReason(problem) + "); nothing was changed.\n\n");
    }
    if (layout_.gpt) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " has a GPT partition table, which DOS cannot read.\n\n");
    }
    if (layout_.drives.empty()) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " holds no FAT volume!\n\n" + partitionLines(layout_));
    }
    return {};
}

Platform::Preparation DiskImagePlatform::openImage() {
    // The journal lies beside the image's own name, whatever link leads to it.
    std::string resolved;
    if (const int error = services_.files.resolve(imagePath_, resolved); error != 0) return refused(errorOpening(imagePath_, error));
    journalPath_ = journalPathOf(resolved);
    Preparation opened = openFile();
    if (!opened.ready) return opened;
    // An inspection that finds an interrupted exchange puts the image back as a run does:
    // with the image open for writing and shared with no other program.
    HostEntry journal;
    services_.files.entryAt(journalPath_, journal);
    if (access_ == ImageAccess::ReadOnly && journal.kind != HostEntry::Kind::Missing) {
        if (services_.files.mayWrite(imagePath_) != 0) return refused(interruptedExchangeRefusal(imagePath_));
        image_.reset();
        access_ = ImageAccess::ReadWrite;
        opened = openFile();
        if (!opened.ready) return opened;
    }
    const Preparation format = readFormat();
    if (!format.ready) return format;
    // Under the lock, before anything of the image is read.
    const Preparation recovered = recoverFromJournal();
    if (!recovered.ready) return recovered;
    const Preparation read = readLayout();
    if (!read.ready) return {false, recovered.text + read.text};
    return recovered;
}

Platform::Preparation DiskImagePlatform::checkPaths(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        if (!isImagePath(path)) continue;
        const char letter = driveLetterOf(path);
        if (!driveOf(letter)) return refused(noSuchDrive(path));
        FatVolume* volume = volumeOf(letter);
        if (!volume) return refused(failureMessage_.empty() ? errorOpening(imagePath_, lastError_) : failureMessage_);
        // The file, its neighbours (the backups among them) and every folder on its way.
        if (const int error = volume->check({dosPathOf(path)}, true); error != 0) {
            failFromVolume(error, letter, *volume);
            return refused(failureMessage_.empty() ? errorOpening(imagePath_, lastError_) : failureMessage_);
        }
    }
    return {};
}

Platform::Preparation DiskImagePlatform::prepareFor(const std::vector<std::string>& paths) {
    if (access_ == ImageAccess::DiscardJournal) return discardJournal();
    // A name DOS could not read is refused before the image is opened: a character outside
    // code page 850 cannot be written.
    for (const std::string& path : paths) {
        if (isImagePath(path) && !isDosPath(path)) return refused("\a\n  ERROR: " + path + " is not a valid DOS path!\n\n");
    }
    // A line that tells of the image put back comes first.
    std::string text;
    if (!image_) {
        const Preparation opened = openImage();
        if (!opened.ready) return opened;
        text = opened.text;
    }
    const Preparation checked = checkPaths(paths);
    if (!checked.ready) return {false, text + checked.text};
    // The line names the drive of the first path in the image; the run puts the server first.
    const FatDrive* shown = nullptr;
    for (const std::string& path : paths) {
        if (isImagePath(path) && !shown) shown = driveOf(driveLetterOf(path));
    }
    text += "  Disk image: " + imagePath_ + " (";
    if (format_.name != "raw") text += format_.name + ", ";
    if (!shown) return {true, text + "no path names a drive of it)\n"};
    return {true, text + "drive " + shown->letter + ": " + shown->fatType + " at sector " +
                      std::to_string(shown->firstSector) + ")\n"};
}

Platform::Preparation DiskImagePlatform::discardJournal() {
    std::string resolved;
    if (const int error = services_.files.resolve(imagePath_, resolved); error != 0) return refused(errorOpening(imagePath_, error));
    journalPath_ = journalPathOf(resolved);
    if (!image_) {
        Preparation opened = openFile();
        if (opened.ready) opened = readFormat();
        if (!opened.ready) return opened;
    }
    const HeldBreaks held(services_.breaks);
    const RecoveryPlace place{services_.files, *image_, *device_, imagePath_, journalPath_, device_->size(),
                              formatDevice_ ? formatDevice_->identity() : std::string()};
    const Recovery discarded = kedro::discardJournal(place);
    return {discarded.ready, discarded.text};
}

std::string DiskImagePlatform::noSuchDrive(const std::string& path) const {
    std::string letters;
    for (const FatDrive& drive : layout_.drives) letters += std::string(letters.empty() ? "" : " ") + drive.letter + ":";
    return "\a\n  ERROR: Disk image " + imagePath_ + " has no FAT drive " + upper(path[0]) + ": (its FAT drives: " +
           letters + ")!\n\n" + partitionLines(layout_);
}

// ---- Paths and volumes.

bool DiskImagePlatform::isImagePath(const std::string& path) const { return hasDriveLetter(path); }

char DiskImagePlatform::driveLetterOf(const std::string& path) const { return upper(path[0]); }

const FatDrive* DiskImagePlatform::driveOf(char letter) const {
    for (const FatDrive& drive : layout_.drives) {
        if (drive.letter == letter) return &drive;
    }
    return nullptr;
}

DosPath DiskImagePlatform::dosPathOf(const std::string& path) const {
    // The root is each drive's current folder: C:SERVER.EXE is C:\SERVER.EXE.
    DosPath names;
    const std::string rest = dosUpperCase(path.substr(2));
    std::size_t start = 0;
    while (start <= rest.size()) {
        std::size_t end = rest.find_first_of("/\\", start);
        if (end == std::string::npos) end = rest.size();
        if (end > start) names.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

FatVolume* DiskImagePlatform::volumeOf(char letter) {
    auto known = volumes_.find(letter);
    if (stale_.erase(letter) != 0 && known != volumes_.end()) {
        volumes_.erase(known);
        known = volumes_.end();
    }
    if (known != volumes_.end()) return known->second.get();
    const FatDrive* drive = driveOf(letter);
    if (!drive) {
        fail(ENOENT);
        return nullptr;
    }
    if (drive->damage != FatDamage::None) {
        failWithMessage(EUCLEAN, damagedVolume(letter, imagePath_, fatDamageReason(drive->damage)));
        return nullptr;
    }
    std::unique_ptr<FatVolume> volume;
    FatProblem problem = FatProblem::None;
    if (const int error = FatVolume::open(*changes_, drive->firstSector, drive->sectors, volume, problem); error != 0) {
        if (problem == FatProblem::SectorSize) {
            failWithMessage(error, otherSectorSize(letter, imagePath_, sectorSizeAt(*changes_, drive->firstSector)));
        } else if (problem != FatProblem::None) {
            failWithMessage(error, damagedVolume(letter, imagePath_, damageWords(problem)));
        } else {
            fail(error);
        }
        return nullptr;
    }
    return volumes_.emplace(letter, std::move(volume)).first->second.get();
}

int DiskImagePlatform::wholeOrNothing(int error, char letter) {
    if (error == 0) {
        changes_->keep();
        return 0;
    }
    // A refusal before anything changed (a name taken, a full root) leaves the object sound.
    if (changes_->changedSinceBegin()) stale_.insert(letter);
    changes_->takeBack();
    return error;
}

int DiskImagePlatform::failFromVolume(int errorNumber, char letter, const FatVolume& volume) {
    switch (volume.problem()) {
        case FatProblem::RootFull: return failWithMessage(errorNumber, rootFolderFull(letter, imagePath_));
        case FatProblem::NoRoom: return fail(ENOSPC);
        case FatProblem::None: return fail(errorNumber);
        default: break;
    }
    if (errorNumber != EUCLEAN) return fail(errorNumber);
    return failWithMessage(errorNumber, damagedVolume(letter, imagePath_, damageWords(volume.problem())));
}

DiskImagePlatform::MadeFile* DiskImagePlatform::madeFileAt(char letter, const DosPath& path) {
    for (MadeFile& made : madeFiles_) {
        if (made.letter == letter && made.path == path) return &made;
    }
    return nullptr;
}

// ---- Files.

Handle DiskImagePlatform::hostHandle(Handle h) {
    if (h != kNoHandle) hostFiles_.push_back(h);
    return h;
}

Handle DiskImagePlatform::openRead(const std::string& path) {
    if (!isImagePath(path)) return hostHandle(fromHost(host_.openRead(path)));
    const char letter = driveLetterOf(path);
    FatVolume* volume = volumeOf(letter);
    if (!volume) return kNoHandle;
    const DosPath at = dosPathOf(path);
    FatEntry entry;
    if (const int error = volume->find(at, entry); error != 0) return failFromVolume(error, letter, *volume);
    if (entry.isFolder()) return fail(EISDIR);
    const MadeFile* made = madeFileAt(letter, at);
    const Handle h = nextHandle_++;
    openFiles_[h] = OpenFile{letter, at, 0, made ? made->length : entry.size, false};
    return h;
}

Handle DiskImagePlatform::create(const std::string& path) {
    if (!isImagePath(path)) return hostHandle(fromHost(host_.create(path)));
    const char letter = driveLetterOf(path);
    FatVolume* volume = volumeOf(letter);
    if (!volume) return kNoHandle;
    const DosPath at = dosPathOf(path);
    // Whatever stands at the name stays: a file is there already, a folder is one.
    FatEntry standing;
    if (!at.empty() && volume->find(at, standing) == 0) return fail(standing.isFolder() ? EISDIR : EEXIST);
    changes_->beginChange();
    if (const int error = wholeOrNothing(volume->create(at), letter); error != 0) return failFromVolume(error, letter, *volume);
    madeFiles_.push_back(MadeFile{letter, at, 0, {}, {}});
    const Handle h = nextHandle_++;
    openFiles_[h] = OpenFile{letter, at, 0, 0, true};
    return h;
}

std::int32_t DiskImagePlatform::length(Handle h) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.length(h));
    return static_cast<std::int32_t>(file->second.length);
}

std::int32_t DiskImagePlatform::read(Handle h, void* buffer, std::int32_t count) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.read(h, buffer, count));
    OpenFile& open = file->second;
    FatVolume* volume = volumeOf(open.letter);
    if (!volume) return -1;
    if (open.position >= open.length || count <= 0) return 0;
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(count), open.length - open.position);
    std::size_t got = 0;
    if (const int error = volume->read(open.path, open.position, buffer, wanted, got); error != 0) {
        return failFromVolume(error, open.letter, *volume);
    }
    open.position += static_cast<std::uint32_t>(got);
    return static_cast<std::int32_t>(got);
}

std::int32_t DiskImagePlatform::write(Handle h, const void* buffer, std::int32_t count) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) {
        const std::int32_t n = host_.write(h, buffer, count);
        if (n < count) fail(host_.lastError());
        return n;
    }
    OpenFile& open = file->second;
    if (!open.created) return fail(EBADF);  // opened for reading
    FatVolume* volume = volumeOf(open.letter);
    if (!volume) return -1;
    if (count <= 0) return 0;
    const auto n = static_cast<std::uint32_t>(count);
    changes_->beginChange();
    if (const int error = wholeOrNothing(volume->writeAt(open.path, open.position, buffer, n), open.letter); error != 0) {
        if (volume->problem() == FatProblem::NoRoom) return fail(ENOSPC);
        return failFromVolume(error, open.letter, *volume);
    }
    if (noteWritten(open, open.position, static_cast<const char*>(buffer), n) != 0) return -1;
    open.position += n;
    open.length = std::max(open.length, open.position);
    return count;
}

int DiskImagePlatform::noteWritten(OpenFile& file, std::uint32_t at, const char* bytes, std::uint32_t count) {
    MadeFile* made = madeFileAt(file.letter, file.path);
    if (!made) return fail(EBADF);
    const std::uint32_t oldLength = made->length;
    const std::uint32_t tailStart = oldLength / kChecked * kChecked;
    const std::uint32_t newLength = std::max(oldLength, at + count);
    // The bytes of [start, end) as the file now holds them: the write's, the old last
    // sector's as kept, zeros in a gap; only an old sector that the write covers in part is
    // read back, through the volume.
    const auto contentOf = [&](std::uint32_t start, std::uint32_t end, std::string& piece) {
        piece.assign(end - start, '\0');
        if (start < tailStart && (start < at || end > at + count)) {
            std::size_t got = 0;
            FatVolume* volume = volumeOf(file.letter);
            if (!volume) return -1;
            if (const int error = volume->read(made->path, start, piece.data(), std::min(end, oldLength) - start, got); error != 0) {
                return failFromVolume(error, file.letter, *volume);
            }
        }
        for (std::uint32_t n = std::max(start, tailStart); n < std::min(end, oldLength); ++n) piece[n - start] = made->tail[n - tailStart];
        const std::uint32_t from = std::max(start, at), to = std::min(end, at + count);
        if (from < to) std::memcpy(piece.data() + (from - start), bytes + (from - at), to - from);
        return 0;
    };
    made->length = newLength;
    made->checksums.resize((newLength + kChecked - 1) / kChecked, crc32(std::string(kChecked, '\0')));
    std::string piece;
    // From the old last sector where the write begins past it: it may have grown.
    for (std::uint32_t sector = std::min(at, tailStart) / kChecked; sector * kChecked < at + count; ++sector) {
        const std::uint32_t start = sector * kChecked;
        const std::uint32_t end = std::min(start + kChecked, newLength);
        if (start >= at && end <= at + count) {
            made->checksums[sector] = crc32(std::string_view(bytes + (start - at), end - start));
            continue;
        }
        if (contentOf(start, end, piece) != 0) return -1;
        made->checksums[sector] = crc32(piece);
    }
    // The new last sector, kept where it is a part of one.
    const std::uint32_t newTailStart = newLength / kChecked * kChecked;
    if (contentOf(newTailStart, newLength, piece) != 0) return -1;
    made->tail = piece;
    return 0;
}

std::int32_t DiskImagePlatform::seek(Handle h, std::uint32_t position) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.seek(h, position));
    file->second.position = position;
    return static_cast<std::int32_t>(position);
}

std::int32_t DiskImagePlatform::position(Handle h) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.position(h));
    return static_cast<std::int32_t>(file->second.position);
}

std::int32_t DiskImagePlatform::copyRange(Handle from, Handle to, std::int32_t count) {
    if (openFiles_.count(from) != 0 || openFiles_.count(to) != 0) return fail(ENOSYS);
    return fromHost(host_.copyRange(from, to, count));
}

int DiskImagePlatform::writeOut(Handle h) {
    if (openFiles_.count(h) != 0) return 0;  // nothing is held back per file: the commit writes it all
    return fromHost(host_.writeOut(h));
}

int DiskImagePlatform::flush(Handle h) {
    if (openFiles_.count(h) != 0) return 0;  // the commit makes the image durable
    return fromHost(host_.flush(h));
}

int DiskImagePlatform::close(Handle h) {
    if (openFiles_.erase(h) != 0) return 0;
    const auto host = std::find(hostFiles_.begin(), hostFiles_.end(), h);
    if (host != hostFiles_.end()) hostFiles_.erase(host);
    return fromHost(host_.close(h));
}

int DiskImagePlatform::rename(const std::string& oldPath, const std::string& newPath) {
    if (!isImagePath(oldPath) && !isImagePath(newPath)) return fromHost(host_.rename(oldPath, newPath));
    if (!isImagePath(oldPath) || !isImagePath(newPath) || driveLetterOf(oldPath) != driveLetterOf(newPath)) return fail(EXDEV);
    const char letter = driveLetterOf(oldPath);
    FatVolume* volume = volumeOf(letter);
    if (!volume) return -1;
    const DosPath from = dosPathOf(oldPath);
    const DosPath to = dosPathOf(newPath);
    changes_->beginChange();
    if (const int error = wholeOrNothing(volume->rename(from, to), letter); error != 0) return failFromVolume(error, letter, *volume);
    // A made file and the files open are known by their names from now on.
    if (MadeFile* made = madeFileAt(letter, from)) made->path = to;
    for (auto& [handle, open] : openFiles_) {
        if (open.letter == letter && open.path == from) open.path = to;
    }
    return 0;
}

int DiskImagePlatform::replace(const std::string& from, const std::string& to) {
    if (!isImagePath(from) && !isImagePath(to)) return fromHost(host_.replace(from, to));
    // FAT has no second names, so nothing calls for a replacing rename there.
    return fail(ENOTSUP);
}

int DiskImagePlatform::link(const std::string& existing, const std::string& newName) {
    if (!isImagePath(existing) && !isImagePath(newName)) return fromHost(host_.link(existing, newName));
    return fail(EPERM);  // FAT has no hard links
}

int DiskImagePlatform::remove(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.remove(path));
    const char letter = driveLetterOf(path);
    FatVolume* volume = volumeOf(letter);
    if (!volume) return -1;
    const DosPath at = dosPathOf(path);
    changes_->beginChange();
    if (const int error = wholeOrNothing(volume->remove(at), letter); error != 0) return failFromVolume(error, letter, *volume);
    madeFiles_.erase(std::remove_if(madeFiles_.begin(), madeFiles_.end(),
                                    [&](const MadeFile& made) { return made.letter == letter && made.path == at; }),
                     madeFiles_.end());
    return 0;
}

PathKind DiskImagePlatform::kindOf(const std::string& path) {
    if (!isImagePath(path)) {
        const PathKind kind = host_.kindOf(path);
        if (kind == PathKind::Unknown) fail(host_.lastError());
        return kind;
    }
    const char letter = driveLetterOf(path);
    if (!driveOf(letter)) return PathKind::Missing;
    FatVolume* volume = volumeOf(letter);
    if (!volume) return PathKind::Unknown;
    const DosPath at = dosPathOf(path);
    if (at.empty()) return PathKind::Folder;  // the root
    FatEntry entry;
    switch (const int error = volume->find(at, entry)) {
        case 0: return entry.isFolder() ? PathKind::Folder : PathKind::RegularFile;
        case ENOENT:
        case ENOTDIR: return PathKind::Missing;
        default: failFromVolume(error, letter, *volume); return PathKind::Unknown;
    }
}

FolderLock DiskImagePlatform::lockFolderOf(const std::string& path) {
    if (!isImagePath(path)) return host_.lockFolderOf(path);
    return FolderLock::Locked;  // the whole image is held for the whole run
}

int DiskImagePlatform::flushDirectoryOf(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.flushDirectoryOf(path));
    if (!driveOf(driveLetterOf(path))) return fail(ENOENT);
    return 0;  // the changes go into the image in one commit
}

int DiskImagePlatform::copyPermissions(Handle from, Handle to) {
    // FAT keeps no access rights; its attributes are given by copyAttributes.
    if (openFiles_.count(from) != 0 || openFiles_.count(to) != 0) return 0;
    return fromHost(host_.copyPermissions(from, to));
}

int DiskImagePlatform::copyAttributes(const std::string& from, const std::string& to) {
    if (!isImagePath(from) && !isImagePath(to)) return fromHost(host_.copyAttributes(from, to));
    if (!isImagePath(from) || !isImagePath(to)) return 0;  // a host file has no FAT attributes to give or take
    const char source = driveLetterOf(from), target = driveLetterOf(to);
    FatVolume* sourceVolume = volumeOf(source);
    FatVolume* targetVolume = volumeOf(target);
    if (!sourceVolume || !targetVolume) return -1;
    FatEntry entry;
    if (const int error = sourceVolume->find(dosPathOf(from), entry); error != 0) return failFromVolume(error, source, *sourceVolume);
    const auto attributes = static_cast<std::uint8_t>(entry.attributes & kFatAttributes);
    changes_->beginChange();
    if (const int error = wholeOrNothing(targetVolume->setAttributes(dosPathOf(to), attributes), target); error != 0) {
        return failFromVolume(error, target, *targetVolume);
    }
    return 0;
}

int DiskImagePlatform::isSameFile(Handle h, const std::string& path) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) {
        if (!isImagePath(path)) return fromHost(host_.isSameFile(h, path));
        // A host file is never one of the image's.
        return std::find(hostFiles_.begin(), hostFiles_.end(), h) != hostFiles_.end() ? 0 : fail(EBADF);
    }
    if (!isImagePath(path)) return 0;
    // FAT has no second names: the same name is the same file.
    return file->second.letter == driveLetterOf(path) && file->second.path == dosPathOf(path) ? 1 : 0;
}

int DiskImagePlatform::canCreateIn(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.canCreateIn(path));
    if (!driveOf(driveLetterOf(path))) return fail(ENOENT);
    // An exchange opened the image for writing; an inspection tells whether it could, with
    // the words the exchange's opening would have. Either is refused here, before anything is
    // written, where the journal could not be made beside the image.
    if (access_ == ImageAccess::ReadOnly) {
        if (const int error = services_.files.mayWrite(imagePath_); error != 0) {
            return failWithMessage(error, errorOpening(imagePath_, error));
        }
    }
    if (const int error = services_.files.mayWrite(folderOf(journalPath_)); error != 0) {
        return failWithMessage(error, journalNotWritten(journalPath_, error) + "\n");
    }
    return 0;
}

int DiskImagePlatform::roomFor(const std::string& path, std::uint64_t length) {
    if (!isImagePath(path)) return host_.roomFor(path, length) == 0 ? 0 : fail(host_.lastError());
    const char letter = driveLetterOf(path);
    FatVolume* volume = volumeOf(letter);
    if (!volume) return -1;
    DosPath folder = dosPathOf(path);
    if (!folder.empty()) folder.pop_back();
    std::uint64_t freeBytes = 0, neededBytes = 0;
    if (const int error = volume->room(folder, length, freeBytes, neededBytes); error != 0) {
        return failFromVolume(error, letter, *volume);
    }
    if (neededBytes > freeBytes) return failWithMessage(ENOSPC, noRoomOnDrive(letter, imagePath_, freeBytes, neededBytes));
    return 0;
}

std::string DiskImagePlatform::fileNamedBy(const std::string& path) {
    return isImagePath(path) ? path : host_.fileNamedBy(path);  // FAT has no links
}

int DiskImagePlatform::nameFits(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.nameFits(path));
    if (!fitsNameLimits(path, longestPath(), kLongestName)) return fail(ENAMETOOLONG);
    return 0;
}

bool DiskImagePlatform::replacesInOneStep(const std::string& path) {
    return isImagePath(path) ? false : host_.replacesInOneStep(path);
}

// ---- The commit.

JournalImage DiskImagePlatform::journalImage() const {
    JournalImage image{device_->size(), fileLength_, formatDevice_ ? formatDevice_->identity() : std::string(), {}};
    for (const auto& [letter, volume] : volumes_) {
        const FatDrive* drive = driveOf(letter);
        std::uint32_t serial = 0;
        if (drive && volumeSerialAt(*device_, drive->firstSector, serial) == 0) image.volumes.push_back({drive->firstSector, serial});
    }
    return image;
}

HeldTables DiskImagePlatform::heldTables() {
    HeldTables tables;
    if (!formatDevice_) return tables;
    for (const FileRange& range : formatDevice_->heldTableWrites()) tables.writes.push_back({range.offset, range.bytes});
    if (tables.writes.empty()) return tables;
    for (const FileRange& range : formatDevice_->originalsOfHeldTables()) tables.originals.push_back({range.offset, range.bytes});
    for (const FileRange& range : formatDevice_->endWhenOpened()) tables.end.push_back({range.offset, range.bytes});
    tables.write = [this] { return formatDevice_->writeHeldTables(); };
    tables.forget = [this] { formatDevice_->forgetHeld(); };
    return tables;
}

int DiskImagePlatform::readBackMadeFiles(bool& same) {
    // Volumes opened anew read the image as it now is, nothing of what they cached before.
    volumes_.clear();
    same = true;
    // The made files' chains and folders, a volume's together: one pass over its FAT.
    std::map<char, std::vector<DosPath>> paths;
    for (const MadeFile& made : madeFiles_) paths[made.letter].push_back(made.path);
    for (const auto& [letter, made] : paths) {
        FatVolume* volume = volumeOf(letter);
        if (!volume) return lastError_;
        if (const int error = volume->check(made); error != 0) return error;
    }
    std::string piece;
    for (const MadeFile& made : madeFiles_) {
        FatVolume* volume = volumeOf(made.letter);
        if (!volume) return lastError_;
        FatEntry entry;
        if (const int error = volume->find(made.path, entry); error != 0) return error;
        if (entry.size != made.length) {
            same = false;
            continue;
        }
        for (std::uint32_t at = 0; at < made.length; at += kPiece) {
            piece.assign(std::min(kPiece, made.length - at), '\0');
            std::size_t got = 0;
            if (const int error = volume->read(made.path, at, piece.data(), piece.size(), got); error != 0) return error;
            for (std::size_t done = 0; done < got; done += kChecked) {
                const std::size_t sector = (at + done) / kChecked;
                if (crc32(std::string_view(piece).substr(done, std::min<std::size_t>(kChecked, got - done))) != made.checksums[sector]) {
                    same = false;
                }
            }
            if (got != piece.size()) same = false;
        }
    }
    return 0;
}

Platform::Commit DiskImagePlatform::commitChanges() {
    if (!changes_) return {};  // nothing of the image was read, so nothing changed
    // A break waits until the commit has ended, whichever way, so that the run's last
    // words tell how it left the image.
    const HeldBreaks held(services_.breaks);
    // A program that opened the image since the run began is seen again here, before the
    // image is written (qemu-nbd's own open file cannot be told from another's, so an image
    // it serves is judged at the start alone).
    if (!qemuDevice_ && !changes_->empty()) {
        OtherOpener who;
        if (services_.files.openElsewhere(*image_, who) == EBUSY) {
            changes_->clear();
            volumes_.clear();
            madeFiles_.clear();
            return {false, openElsewhereRefusal(imagePath_, who)};
        }
    }
    const CommitTarget target{services_.files, *image_, *changes_, imagePath_, journalPath_, journalImage()};
    const CommitOutcome outcome = commitToImage(target, heldTables(), [this](bool& same) { return readBackMadeFiles(same); });
    // Either way a second call commits nothing: the image holds the changes, or it is as it
    // was and what held them is gone.
    changes_->clear();
    volumes_.clear();
    madeFiles_.clear();
    return {outcome.done, outcome.text};
}

int DiskImagePlatform::refillFromImage() {
    if (!commitChanges().done) return fail(EIO);
    volumes_.clear();
    return 0;
}

std::string DiskImagePlatform::commandLinePath(const std::string& argument) const {
    // FAT ignores case: paths inside the image are held and shown in upper case.
    return isImagePath(argument) ? dosUpperCase(argument) : host_.commandLinePath(argument);
}

int DiskImagePlatform::fail(int errorNumber) {
    lastError_ = errorNumber;
    failureMessage_.clear();
    return -1;
}

int DiskImagePlatform::failWithMessage(int errorNumber, std::string message) {
    fail(errorNumber);
    failureMessage_ = std::move(message);
    return -1;
}

}  // namespace kedro

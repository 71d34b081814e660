/*
 * Serves file calls on two worlds at once: a path with a drive letter goes to a FAT volume inside
 * the image, and the rest is passed to the host platform. Calls on a handle look in openFiles_
 * first and take a handle not found there for the host's. A volume is opened on its first use,
 * over changes_, so that it reads back what earlier calls changed but have not committed. Each
 * change to a volume runs between beginChange() and wholeOrNothing(). A failure leaves its number
 * in lastError_ and, where there is more to tell, a report in report_ until takeReport() fetches
 * it.
 */
#include "platform/disk_image/disk_image_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/disk_image/dos_path.h"
#include "platform/disk_image/error_numbers.h"
#include "platform/paths.h"

namespace kedro {

namespace {

// The mask leaves out the volume label bit (0x08) and the folder bit (0x10), so that copied
// attributes cannot change what kind of entry the target is: 0x31 & 0x27 gives 0x21.
constexpr std::uint8_t kFatAttributes = 0x27;  // archive, system, hidden, read-only

// Changes ASCII letters alone, whatever the locale; any other character comes back as it is.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The bytes per sector a volume's boot sector at `firstSector` gives.
unsigned sectorSizeAt(DiskChanges& disk, std::uint64_t firstSector) {
    // Zeroed first, so that a read that fills nothing yields 0 and not stray bytes.
    unsigned char boot[512] = {};
    // The partition's start counts in 512-byte sectors, even where the volume itself claims larger
    // ones.
    disk.read(firstSector * 512, boot, sizeof boot);
    // A little-endian 16-bit field: the bytes 00 10 (hex) give 0x1000, a sector size of 4096.
    return static_cast<unsigned>(boot[0x0B] | boot[0x0C] << 8);
}

// Cuts at the last slash of either kind: "a/b.img" gives "a", a bare "b.img" gives ".", and
// "/b.img" keeps its slash, since an empty string would not name the root.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return ".";
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

ImageReport volumeReport(ImageEvent event, const std::string& image, char letter) {
    ImageReport report = imageReport(event, image);
    report.letter = letter;
    return report;
}

}  // namespace

// Stores its arguments and opens nothing; changes_ has to be in place before volumeOf() can open a
// volume on it.
DiskImagePlatform::DiskImagePlatform(Platform& host, std::string imagePath, ImageServices services, ImageAccess access)
    : host_(host), imagePath_(std::move(imagePath)), services_(services), access_(access) {}

DiskImagePlatform::~DiskImagePlatform() {
    // The volumes and the devices go before the image, whose closing lets go of its lock: no
    // emulator can start on the image while qemu-nbd still serves it.
    volumes_.clear();
    // Users go before what they use: the volumes were opened on *changes_, and DiskChanges keeps a
    // reference to its device. Sectors still held at this point are dropped, not written.
    changes_.reset();
    qemuDevice_.reset();
    formatDevice_.reset();
    // Host files the caller left open; close() takes a handle off this list, so none is closed
    // twice.
    for (const Handle h : hostFiles_) host_.close(h);
    image_.reset();
}

// ---- Paths and volumes.

bool DiskImagePlatform::isImagePath(const std::string& path) const { return hasDriveLetter(path); }

// Reads the first character unchecked, so isImagePath() must have held for the path. Upper case
// makes "c:" and "C:" the same key in volumes_ and stale_.
char DiskImagePlatform::driveLetterOf(const std::string& path) const { return upper(path[0]); }

// A null result records no error, which leaves the meaning to the caller: volumeOf() makes it
// ENOENT, kindOf() makes it Missing.
const FatDrive* DiskImagePlatform::driveOf(char letter) const {
    for (const FatDrive& drive : layout_.drives) {
        if (drive.letter == letter) return &drive;
    }
    return nullptr;
}

// Gives the names below the root in upper case, so that two paths can be compared with ==. Empty
// pieces are skipped: "c:/data//a.txt" gives DATA and A.TXT, and "C:/" gives an empty path, which
// stands for the root. "." and ".." are kept as ordinary names.
DosPath DiskImagePlatform::dosPathOf(const std::string& path) const {
    // The root is each drive's current folder: C:SERVER.EXE is C:\SERVER.EXE.
    DosPath names;
    const std::string rest = dosUpperCase(path.substr(2));
    std::size_t start = 0;
    // With start at the very end, one last pass finds an empty piece, adds nothing and moves start
    // past the end, which stops the loop; an empty rest takes just that pass.
    while (start <= rest.size()) {
        std::size_t end = rest.find_first_of("/\\", start);
        if (end == std::string::npos) end = rest.size();
        if (end > start) names.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// Gives the open volume of a drive, opening it when needed, or null with the error already
// recorded, so that callers return without calling fail() again. The pointer holds until a later
// call drops the volume as stale.
FatVolume* DiskImagePlatform::volumeOf(char letter) {
    auto known = volumes_.find(letter);
    // A volume whose change was taken back may still remember that change, so it is dropped and
    // opened afresh from the restored sectors. The erase stands first in the condition so that the
    // mark goes even where no volume is open.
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
    // Damage already noted in the layout refuses the drive before its volume is opened.
    if (drive->damage != FatDamage::None) {
        ImageReport report = volumeReport(ImageEvent::DamagedVolume, imagePath_, letter);
        report.fatDamage = drive->damage;
        failWithReport(EUCLEAN, report);
        return nullptr;
    }
    std::unique_ptr<FatVolume> volume;
    FatProblem problem = FatProblem::None;
    // Opened on changes_ and not on the device itself, or a reopened volume would miss the sectors
    // held for the commit.
    if (const int error = FatVolume::open(*changes_, drive->firstSector, drive->sectors, volume, problem); error != 0) {
        if (problem == FatProblem::SectorSize) {
            ImageReport report = volumeReport(ImageEvent::OtherSectorSize, imagePath_, letter);
            report.number = sectorSizeAt(*changes_, drive->firstSector);
            failWithReport(error, report);
        } else if (problem != FatProblem::None) {
            ImageReport report = volumeReport(ImageEvent::DamagedVolume, imagePath_, letter);
            report.fatProblem = problem;
            failWithReport(error, report);
        } else {
            fail(error);
        }
        return nullptr;
    }
    return volumes_.emplace(letter, std::move(volume)).first->second.get();
}

// Ends a change begun with beginChange(): keeps it on 0, undoes it otherwise, and hands the error
// back for failFromVolume(). The volume is only marked stale here, not destroyed, because the
// callers still ask it for problem() afterwards.
int DiskImagePlatform::wholeOrNothing(int error, char letter) {
    if (error == 0) {
        changes_->keep();
        return 0;
    }
    // A refusal before anything changed (a name taken, a full root) leaves the object sound.
    if (changes_->changedSinceBegin()) stale_.insert(letter);
    // Has to follow changedSinceBegin(): taking back clears the very notes that call looks at.
    changes_->takeBack();
    return error;
}

// The volume's own problem is looked at before the error number: a full root gets a report, and
// lack of room becomes ENOSPC whatever number came with it.
int DiskImagePlatform::failFromVolume(int errorNumber, char letter, const FatVolume& volume) {
    switch (volume.problem()) {
        case FatProblem::RootFull: return failWithReport(errorNumber, volumeReport(ImageEvent::RootFull, imagePath_, letter));
        case FatProblem::NoRoom: return fail(ENOSPC);
        case FatProblem::None: return fail(errorNumber);
        default: break;
    }
    // Another problem is reported as damage only when the call failed with EUCLEAN; with any other
    // number the problem is left out and the plain error stands.
    if (errorNumber != EUCLEAN) return fail(errorNumber);
    ImageReport report = volumeReport(ImageEvent::DamagedVolume, imagePath_, letter);
    report.fatProblem = volume.problem();
    return failWithReport(errorNumber, report);
}

// Finds the record of a file created through this object. The pointer is good only until
// madeFiles_ next gains or loses an entry.
DiskImagePlatform::MadeFile* DiskImagePlatform::madeFileAt(char letter, const DosPath& path) {
    for (MadeFile& made : madeFiles_) {
        if (made.letter == letter && made.path == path) return &made;
    }
    return nullptr;
}

// ---- Files.

Handle DiskImagePlatform::hostHandle(Handle h) {
    // Remembered for the destructor, which closes what is left, and for sameFile(), which tells a
    // known host handle from a stray one. A failed open is not remembered.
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
    // A file made here takes its length from its own record rather than from the folder entry.
    const MadeFile* made = madeFileAt(letter, at);
    // Image handles must stay apart from the host's numbers: openFiles_ is searched first, so an
    // equal number would hide the host's file.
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
    // Any failure of find() goes on to create(), which gives the error itself; so does the root,
    // whose path is empty.
    if (!at.empty() && volume->find(at, standing) == 0) return fail(standing.isFolder() ? EISDIR : EEXIST);
    changes_->beginChange();
    if (const int error = wholeOrNothing(volume->create(at), letter); error != 0) return failFromVolume(error, letter, *volume);
    // Record and handle are made only once the entry is kept, so a failed create leaves neither
    // behind.
    madeFiles_.push_back(MadeFile{letter, at, 0, {}, {}});
    const Handle h = nextHandle_++;
    openFiles_[h] = OpenFile{letter, at, 0, 0, true};
    return h;
}

std::int32_t DiskImagePlatform::length(Handle h) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.length(h));
    // The length belongs to the handle: set when it was opened and raised by writes through it,
    // not by writes through another.
    return static_cast<std::int32_t>(file->second.length);
}

std::int32_t DiskImagePlatform::read(Handle h, void* buffer, std::int32_t count) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.read(h, buffer, count));
    OpenFile& open = file->second;
    // Looked up again at each call, since a change taken back in between may have replaced the
    // volume object.
    FatVolume* volume = volumeOf(open.letter);
    if (!volume) return -1;
    // seek() accepts a position past the end. Without this test, length 100 and position 120 would
    // make the unsigned subtraction below wrap to a huge count.
    if (open.position >= open.length || count <= 0) return 0;
    // Cut to what is left: with length 1000 and position 900, a request for 512 becomes 100.
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(count), open.length - open.position);
    std::size_t got = 0;
    if (const int error = volume->read(open.path, open.position, buffer, wanted, got); error != 0) {
        return failFromVolume(error, open.letter, *volume);
    }
    // Moves by what was read, not by what was asked for; a failing read leaves the position alone.
    open.position += static_cast<std::uint32_t>(got);
    return static_cast<std::int32_t>(got);
}

std::int32_t DiskImagePlatform::write(Handle h, const void* buffer, std::int32_t count) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) {
        const std::int32_t n = host_.write(h, buffer, count);
        // A short count is an error too, so the host's number is recorded, but the count itself
        // still goes back to the caller.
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
    // The argument runs first, so the write is over when wholeOrNothing() decides whether to keep
    // it.
    if (const int error = wholeOrNothing(volume->writeAt(open.path, open.position, buffer, n), open.letter); error != 0) {
        if (volume->problem() == FatProblem::NoRoom) return fail(ENOSPC);
        return failFromVolume(error, open.letter, *volume);
    }
    if (noteWritten(open, open.position, static_cast<const char*>(buffer), n) != 0) return -1;
    // Position and length move only after the write and its note have succeeded, so a failing call
    // leaves the handle where it stood.
    open.position += n;
    // Writing over earlier bytes does not shorten the file: at length 2048, a write that ends at
    // 512 leaves 2048.
    open.length = std::max(open.length, open.position);
    return count;
}

std::int32_t DiskImagePlatform::seek(Handle h, std::uint32_t position) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.seek(h, position));
    // Not checked against the length; a read from beyond the end gives 0 bytes.
    file->second.position = position;
    return static_cast<std::int32_t>(position);
}

std::int32_t DiskImagePlatform::position(Handle h) {
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) return fromHost(host_.position(h));
    return static_cast<std::int32_t>(file->second.position);
}

std::int32_t DiskImagePlatform::copyRange(Handle from, Handle to, std::int32_t count) {
    // One image handle is enough to refuse, as the host knows nothing of it; such bytes go through
    // read() and write().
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
    // Closing writes nothing. The file's record in madeFiles_ stays, so opening it again still
    // finds its length there.
    if (openFiles_.erase(h) != 0) return 0;
    const auto host = std::find(hostFiles_.begin(), hostFiles_.end(), h);
    // Off the list before the host closes it, so that the destructor does not close the number
    // again even if this close fails.
    if (host != hostFiles_.end()) hostFiles_.erase(host);
    return fromHost(host_.close(h));
}

int DiskImagePlatform::rename(const std::string& oldPath, const std::string& newPath) {
    if (!isImagePath(oldPath) && !isImagePath(newPath)) return fromHost(host_.rename(oldPath, newPath));
    // A move between image and host, or between two drives, would need the bytes copied, which a
    // rename does not do: EXDEV.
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
    // Open files hold a path and look it up at each read and write, so those on the old name must
    // follow or their next call would miss the file.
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
    // The record goes with the file, or madeFileAt() would give its old length to a later file of
    // the same name.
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
    // Asked before volumeOf(), whose null for an unknown drive could not be told from a failure
    // and would come out as Unknown.
    if (!driveOf(letter)) return PathKind::Missing;
    FatVolume* volume = volumeOf(letter);
    if (!volume) return PathKind::Unknown;
    const DosPath at = dosPathOf(path);
    if (at.empty()) return PathKind::Folder;  // the root
    FatEntry entry;
    // ENOTDIR means that a name in the middle of the path is a file, so nothing can stand below
    // it: Missing, like ENOENT. Other errors leave the question open and are recorded.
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
    // There is nothing to flush, yet a drive the image does not have is still an error.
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
    // With both paths on one drive this gives the same object: the first call has already cleared
    // any stale mark, so sourceVolume stays valid.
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

int DiskImagePlatform::sameFile(Handle h, const std::string& path, bool& same) {
    // Set before anything can fail, so that an early return does not leave the caller's old value
    // standing.
    same = false;
    const auto file = openFiles_.find(h);
    if (file == openFiles_.end()) {
        if (!isImagePath(path)) return fromHost(host_.sameFile(h, path, same));
        // A host file is never one of the image's.
        return std::find(hostFiles_.begin(), hostFiles_.end(), h) != hostFiles_.end() ? 0 : fail(EBADF);
    }
    // FAT has no second names: the same name is the same file.
    same = isImagePath(path) && file->second.letter == driveLetterOf(path) && file->second.path == dosPathOf(path);
    return 0;
}

bool DiskImagePlatform::mayCreateIn(const std::string& path) {
    // refuse() returns false, so the right side runs only when the host says no: it records the
    // host's error and leaves the result false. hasRoomFor() and nameFits() do the same.
    if (!isImagePath(path)) return host_.mayCreateIn(path) || refuse(host_.lastError());
    if (!driveOf(driveLetterOf(path))) return refuse(ENOENT);
    // An exchange opened the image for writing; an inspection tells whether it could, with
    // the words the exchange's opening would have. Either is refused here, before anything is
    // written, where the journal could not be made beside the image.
    if (access_ == ImageAccess::ReadOnly) {
        if (const int error = services_.files.mayWrite(imagePath_); error != 0) {
            ImageReport report = imageReport(ImageEvent::OpenFailed, imagePath_);
            report.errorNumber = error;
            return refuseWith(error, report);
        }
    }
    // The folder is asked about, not the journal, because making a new file needs write access to
    // the folder.
    if (const int error = services_.files.mayWrite(folderOf(journalPath_)); error != 0) {
        ImageReport report = imageReport(ImageEvent::JournalNotWritable, imagePath_);
        report.path = journalPath_;
        report.errorNumber = error;
        return refuseWith(error, report);
    }
    return true;
}

bool DiskImagePlatform::hasRoomFor(const std::string& path, std::uint64_t length) {
    if (!isImagePath(path)) return host_.hasRoomFor(path, length) || refuse(host_.lastError());
    const char letter = driveLetterOf(path);
    FatVolume* volume = volumeOf(letter);
    if (!volume) return false;
    DosPath folder = dosPathOf(path);
    // The last name is the new file's; room is asked for the folder that will hold it: C:/A/B.TXT
    // asks about A. An empty path stays the root.
    if (!folder.empty()) folder.pop_back();
    std::uint64_t freeBytes = 0, neededBytes = 0;
    if (const int error = volume->room(folder, length, freeBytes, neededBytes); error != 0) {
        failFromVolume(error, letter, *volume);
        return false;
    }
    // An exact fit is enough.
    if (neededBytes <= freeBytes) return true;
    ImageReport report = volumeReport(ImageEvent::NoRoom, imagePath_, letter);
    report.number = freeBytes;
    report.needed = neededBytes;
    return refuseWith(ENOSPC, report);
}

std::string DiskImagePlatform::fileNamedBy(const std::string& path) {
    return isImagePath(path) ? path : host_.fileNamedBy(path);  // FAT has no links
}

bool DiskImagePlatform::nameFits(const std::string& path) {
    if (!isImagePath(path)) return host_.nameFits(path) || refuse(host_.lastError());
    return fitsNameLimits(path, longestPath(), kLongestName) || refuse(ENAMETOOLONG);
}

bool DiskImagePlatform::replacesInOneStep(const std::string& path) {
    // False inside the image, in step with replace(), which refuses every path there.
    return isImagePath(path) ? false : host_.replacesInOneStep(path);
}

std::string DiskImagePlatform::commandLinePath(const std::string& argument) const {
    // FAT ignores case: paths inside the image are held and shown in upper case.
    return isImagePath(argument) ? dosUpperCase(argument) : host_.commandLinePath(argument);
}

// Drops any earlier report, so that an old one cannot be taken for the story of this error. The -1
// lets callers fail and return in one statement.
int DiskImagePlatform::fail(int errorNumber) {
    lastError_ = errorNumber;
    report_ = {};
    return -1;
}

bool DiskImagePlatform::refuse(int errorNumber) {
    fail(errorNumber);
    return false;
}

bool DiskImagePlatform::refuseWith(int errorNumber, ImageReport report) {
    failWithReport(errorNumber, std::move(report));
    return false;
}

int DiskImagePlatform::failWithReport(int errorNumber, ImageReport report) {
    // Must come before the report is stored, since fail() empties report_.
    fail(errorNumber);
    report_ = std::move(report);
    return -1;
}

ImageReport DiskImagePlatform::takeReport() {
    ImageReport report = std::move(report_);
    // A moved-from report has no certain content, so it is reset: a second call gives a blank one.
    // lastError_ is left as it was.
    report_ = {};
    return report;
}

}  // namespace kedro

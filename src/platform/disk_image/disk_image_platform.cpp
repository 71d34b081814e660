#include "platform/disk_image/disk_image_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "platform/disk_image/cluster_runs.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/dos_path.h"
#include "platform/disk_image/image_device.h"
#include "platform/disk_image/image_messages.h"
#include "platform/disk_image/image_recovery.h"
#include "platform/disk_image/raw_block_device.h"
#include "platform/disk_image/staging_folders.h"
#include "platform/paths.h"
#include "platform/posix/break_signals.h"
#include "platform/posix/image_openers.h"

namespace kedro {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The bytes of the file open as `fd` from `at`, as many as there are up to `count`.
std::string bytesAt(SystemCalls& calls, int fd, off_t at, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = calls.pread(fd, bytes.data() + done, count - done, at + static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return bytes;
}

Platform::Preparation refused(const std::string& message) { return {false, message}; }


// FAT's attributes as mattrib shows them, "  A  SHR     ::/NAME", as mattrib sets them.
std::vector<std::string> attributeSettings(const std::string& shown) {
    const std::string columns = shown.substr(0, shown.find(':'));
    const auto at = [&](std::size_t i, char letter) { return columns.size() > i && columns[i] == letter; };
    return {at(2, 'A') ? "+a" : "-a", at(5, 'S') ? "+s" : "-s", at(6, 'H') ? "+h" : "-h", at(7, 'R') ? "+r" : "-r"};
}

// Whether two files hold the same bytes: 1 or 0, or -1 with errno set.
int sameBytes(SystemCalls& calls, const std::string& one, const std::string& other) {
    const int a = calls.open(one.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (a < 0) return -1;
    const int b = calls.open(other.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (b < 0) {
        calls.close(a);
        return -1;
    }
    int same = 1;
    std::string left(1 << 16, '\0'), right(1 << 16, '\0');
    for (off_t at = 0; same == 1;) {
        const ssize_t got = calls.pread(a, left.data(), left.size(), at);
        const ssize_t also = calls.pread(b, right.data(), right.size(), at);
        if (got < 0 || also < 0) {
            same = -1;
            break;
        }
        const auto count = static_cast<std::size_t>(got);
        if (got != also || left.compare(0, count, right, 0, count) != 0) same = 0;
        if (got == 0) break;
        at += got;
    }
    const int error = errno;
    calls.close(a);
    calls.close(b);
    errno = error;
    return same;
}

}  // namespace

DiskImagePlatform::DiskImagePlatform(Platform& host, std::string imagePath, MtoolsRunner& mtools, SystemCalls& calls,
                                     ImageAccess access)
    : host_(host), imagePath_(std::move(imagePath)), mtools_(mtools), calls_(calls), access_(access) {}

DiskImagePlatform::~DiskImagePlatform() {
    // qemu-nbd ends before the lock goes: no emulator can start on the image while it runs.
    device_.reset();
    for (const auto& entry : imageFiles_) host_.close(entry.first);
    // The working copy goes first, so that a staging folder that cannot be removed is empty.
    if (copy_) calls_.unlink(copy_->path().c_str());
    if (!stagingFolder_.empty()) calls_.removeTree(stagingFolder_.c_str());
    // Closing the image lets go of its lock.
    if (imageFd_ >= 0) calls_.close(imageFd_);
}

Platform::Preparation DiskImagePlatform::readFormat() {
    struct stat info {};
    if (calls_.fstat(imageFd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " is not a file!\n\n");
    }
    // Every name of the image must find its journal, and it lies beside one of them.
    if (info.st_nlink > 1) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ +
                       " has more than one name (hard links); kedro cannot keep a journal beside it.\n\n");
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    const std::string head = bytesAt(calls_, imageFd_, 0, 512);
    const std::string tail = length >= 512 ? bytesAt(calls_, imageFd_, static_cast<off_t>(length - 512), 512) : "";
    format_ = imageFormatOf(head, tail, length);
    ImageDevice opened = openImageDevice(imageFd_, imagePath_, format_, access_ == ImageAccess::ReadOnly, calls_);
    if (!opened.device) return refused(opened.refusal);
    device_ = std::move(opened.device);
    servedByQemu_ = !qemuDriverServing(format_).empty();
    formatName_ = format_.name;
    // Formats grow on their first write: the disk is known by its size, not the file's.
    diskSize_ = device_->size();
    identity_ = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), diskSize_};
    return {};
}

Platform::Preparation DiskImagePlatform::recoverFromJournal() {
    // A break waits until the image is put back and its journal gone.
    const HeldBackSignals held;
    if (!journalPresent(calls_, journalPath_)) return {};
    // Put back, the journal goes from the image's folder.
    const std::string folder = std::filesystem::path(journalPath_).parent_path().string();
    if (calls_.access(folder.c_str(), W_OK) != 0) return refused(interruptedExchangeRefusal(imagePath_));
    return recoverImage(calls_, *device_, imagePath_, journalPath_, identity_);
}

Platform::Preparation DiskImagePlatform::readLayout() {
    layout_ = diskLayoutOf(*device_);
    if (layout_.problem == LayoutProblem::ReadFailed) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " could not be read : " + errorTextFor(layout_.errorNumber) + "\n\n");
    }
    if (layout_.problem != LayoutProblem::None) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " has a damaged partition table (" +
                       layoutProblemReason(layout_.problem) + "); nothing was changed.\n\n");
    }
    if (layout_.gpt) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " has a GPT partition table, which DOS cannot read.\n\n");
    }
    if (layout_.drives.empty()) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " holds no FAT volume!\n\n" + partitionLines(layout_));
    }
    return {};
}

namespace {

constexpr off_t kQemuWriteByte = 101;  // QEMU's "write" permission: 100 plus its number

// Whether another open file description holds a lock on QEMU's write byte.
bool writerHolds(SystemCalls& calls, int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kQemuWriteByte;
    lock.l_len = 1;
    return calls.lockInTheWay(fd, &lock) != 0 || lock.l_type != F_UNLCK;
}

}  // namespace

// QEMU takes shared locks on single bytes: 100 and up for what it does with an image, 200
// and up for what it lets no other program do, 101 for writing. A whole-file write lock
// conflicts with any QEMU that has the image open. An inspection shares the image with
// other readers: its shared lock covers every byte but 101, so that it sees a writer there
// and other inspections do not read as one, and a QEMU that would write finds 201 held.
Platform::Preparation DiskImagePlatform::lockImage() {
    bool locked = false;
    if (access_ == ImageAccess::ReadOnly) {
        locked = calls_.lockBytes(imageFd_, F_RDLCK, 0, kQemuWriteByte) == 0 &&
                 calls_.lockBytes(imageFd_, F_RDLCK, kQemuWriteByte + 1, 0) == 0 && !writerHolds(calls_, imageFd_);
    } else {
        locked = calls_.lockWholeFile(imageFd_, F_WRLCK) == 0;
    }
    if (!locked) return refused("\a\n  ERROR: Disk image " + imagePath_ + " is in use by another program!\n\n");
    return {};
}

Platform::Preparation DiskImagePlatform::openFile() {
    // An exchange opens the image for writing; an inspection only reads, and an open file
    // description carries the lock either way.
    const int flags = access_ == ImageAccess::ReadOnly ? O_RDONLY : O_RDWR;
    const int fd = calls_.open(imagePath_.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        // An image that cannot be written here cannot be put back either.
        if ((error == EACCES || error == EPERM || error == EROFS) && journalPresent(calls_, journalPath_)) {
            return refused(interruptedExchangeRefusal(imagePath_));
        }
        return refused("\a\n  Error opening disk image " + imagePath_ + " : " + errorTextFor(error) + "\n\n");
    }
    imageFd_ = fd;
    // The lock comes first: qemu-nbd takes none of its own.
    return lockImage();
}

Platform::Preparation DiskImagePlatform::openImage() {
    if (!mtoolsInstalled()) {
        return refused("\a\n  ERROR: --image needs GNU mtools; install the package mtools (apt-get install mtools).\n\n");
    }
    // The journal lies beside the image's own name, whatever link leads to it.
    char resolved[PATH_MAX];
    if (calls_.realpath(imagePath_.c_str(), resolved) == nullptr) {
        return refused("\a\n  Error opening disk image " + imagePath_ + " : " + errorTextFor(errno) + "\n\n");
    }
    journalPath_ = journalPathOf(resolved);
    Preparation opened = openFile();
    if (!opened.ready) return opened;
    // An exchange shares the image with no program, whether or not it locks.
    if (access_ == ImageAccess::ReadWrite) {
        OtherOpener who;
        if (otherOpenersOf(calls_, imageFd_, who) == EBUSY) return refused(openElsewhereRefusal(imagePath_, who));
    }
    // An inspection that finds an interrupted exchange puts the image back as a run does:
    // with the image open for writing and locked against every other program.
    if (access_ == ImageAccess::ReadOnly && journalPresent(calls_, journalPath_)) {
        if (calls_.access(imagePath_.c_str(), W_OK) != 0) return refused(interruptedExchangeRefusal(imagePath_));
        calls_.close(imageFd_);
        imageFd_ = -1;
        access_ = ImageAccess::ReadWrite;
        opened = openFile();
        if (!opened.ready) return opened;
    }
    // A folder that a killed run left goes first; ours carries our process id.
    removeLeftStagingFolders(temporaryFolder());
    std::string pattern = stagingFolderPattern(temporaryFolder());
    // The folder is made with mode 0700: the staged files are the user's alone.
    if (calls_.makeTemporaryFolder(pattern.data()) == nullptr) {
        return refused("\a\n  Error creating a staging folder : " + errorTextFor(errno) + "\n\n");
    }
    stagingFolder_ = pattern;
    const Preparation format = readFormat();
    if (!format.ready) return format;
    // Under the lock, before anything of the image is read.
    const Preparation recovered = recoverFromJournal();
    if (!recovered.ready) return recovered;
    const Preparation read = readLayout();
    if (!read.ready) return {false, recovered.text + read.text};
    return recovered;
}

Platform::Preparation DiskImagePlatform::prepareFor(const std::vector<std::string>& paths) {
    // A name DOS could not read is refused before the image is opened: mtools would take
    // its wildcards as its own, and a character outside code page 850 cannot be written.
    for (const std::string& path : paths) {
        if (isImagePath(path) && !isDosPath(path)) return refused("\a\n  ERROR: " + path + " is not a valid DOS path!\n\n");
    }
    // A line that tells of the image put back comes first.
    std::string text;
    if (imageFd_ < 0) {
        const Preparation opened = openImage();
        if (!opened.ready) return opened;
        text = opened.text;
        const Preparation confined = confineMtools();
        if (!confined.ready) return confined;
    }
    // The line names the drive of the first path in the image; the run puts the server first.
    const FatDrive* shown = nullptr;
    for (const std::string& path : paths) {
        if (!isImagePath(path)) continue;
        const InImage at = inImage(path);
        if (!at.drive) return refused(text + noSuchDrive(path));
        if (!shown) shown = at.drive;
    }
    text += "  Disk image: " + imagePath_ + " (";
    if (formatName_ != "raw") text += formatName_ + ", ";
    if (!shown) return {true, text + "no path names a drive of it)\n"};
    return {true, text + "drive " + shown->letter + ": " + shown->fatType + " at sector " +
                      std::to_string(shown->firstSector) + ")\n"};
}

Platform::Preparation DiskImagePlatform::confineMtools() {
    const std::string settings = stagingFolder_ + "/" + MtoolsRunner::kSettingsFile;
    const int fd = calls_.open(settings.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || calls_.close(fd) != 0) {
        return refused("\a\n  Error creating a staging folder : " + errorTextFor(errno) + "\n\n");
    }
    mtools_.confineTo(stagingFolder_);
    return {};
}

std::string DiskImagePlatform::noSuchDrive(const std::string& path) const {
    std::string letters;
    for (const FatDrive& drive : layout_.drives) letters += std::string(letters.empty() ? "" : " ") + drive.letter + ":";
    return "\a\n  ERROR: Disk image " + imagePath_ + " has no FAT drive " + upper(path[0]) + ": (its FAT drives: " +
           letters + ")!\n\n" + partitionLines(layout_);
}

bool DiskImagePlatform::isImagePath(const std::string& path) const {
    return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

DiskImagePlatform::InImage DiskImagePlatform::inImage(const std::string& path) const {
    InImage at;
    for (const FatDrive& drive : layout_.drives) {
        if (drive.letter == upper(path[0])) at.drive = &drive;
    }
    std::string name = dosUpperCase(path.substr(2));
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.empty() || name[0] != '/') name.insert(name.begin(), '/');  // the root is each drive's current folder
    at.name = "::" + name;
    return at;
}

std::string DiskImagePlatform::InImage::folder() const {
    const std::size_t slash = name.rfind('/');
    return slash <= 2 ? "::/" : name.substr(0, slash);
}

std::string DiskImagePlatform::imageArgument(const FatDrive& drive) const {
    return (copy_ ? copy_->path() : std::string()) + "@@" + std::to_string(drive.offset());
}

int DiskImagePlatform::ready(const InImage& at) {
    if (!copy_) {
        auto copy = std::make_unique<WorkingCopy>(*device_, calls_);
        if (copy->create(newStagedPath()) != 0) {
            if (!copy->path().empty()) calls_.unlink(copy->path().c_str());
            return fail(copy->lastError());
        }
        copy_ = std::move(copy);
    }
    if (copy_->fillVolume(at.drive->offset()) != 0) return fail(copy_->lastError());
    for (std::size_t slash = at.name.find('/', 3); slash != std::string::npos; slash = at.name.find('/', slash + 1)) {
        const int filled = fillFolder(*at.drive, at.name.substr(0, slash));
        if (filled < 0) return -1;
        if (filled > 0) break;  // a folder that is not there holds nothing to fill
    }
    return 0;
}

int DiskImagePlatform::fillFolder(const FatDrive& drive, const std::string& folder) {
    const std::string key = std::to_string(drive.offset()) + folder;
    if (filledFolders_.count(key) != 0) return 0;
    const std::size_t slash = folder.rfind('/');
    const std::string parent = slash == 2 ? "::/" : folder.substr(0, slash);
    const Listing* listing = listingOf(drive, parent);
    if (!listing) return -1;
    const auto entry = listing->find(dosUpperCase(folder.substr(slash + 1)));
    if (entry == listing->end() || entry->second != PathKind::Folder) return 1;
    std::string clusters;
    if (runMtools("mshowfat", {"-i", imageArgument(drive), folder}, &clusters) != 0) return -1;
    for (const ClusterRun& run : clusterRunsIn(clusters)) {
        if (copy_->fillClusters(drive.offset(), run.first, run.last) != 0) return fail(copy_->lastError());
    }
    filledFolders_.insert(key);
    return 0;
}

int DiskImagePlatform::fillFile(const InImage& at) {
    std::string clusters;
    if (runMtools("mshowfat", {"-i", imageArgument(*at.drive), at.name}, &clusters) != 0) return -1;
    for (const ClusterRun& run : clusterRunsIn(clusters)) {
        if (copy_->fillClusters(at.drive->offset(), run.first, run.last) != 0) return fail(copy_->lastError());
    }
    return 0;
}

int DiskImagePlatform::readBackMatches(const InImage& at, const std::string& staged) {
    const std::string readBack = newStagedPath();
    if (runMtools("mcopy", {"-i", imageArgument(*at.drive), "-n", at.name, readBack}) != 0) {
        calls_.unlink(readBack.c_str());
        return -1;
    }
    const int same = sameBytes(calls_, staged, readBack);
    const int error = errno;
    calls_.unlink(readBack.c_str());
    if (same < 0) return fail(error);
    if (same == 0) {
        dropWorkingCopy();  // what it holds must never reach the image
        return failWithMessage(EIO, "\a\n  ERROR: The new Server file read back from the working copy of disk image " +
                                        imagePath_ + " differs from the one written; nothing was changed.\n\n");
    }
    return 0;
}

int DiskImagePlatform::refillFromImage() {
    if (!commitChanges().done) return fail(EIO);
    dropWorkingCopy();
    return 0;
}

void DiskImagePlatform::dropWorkingCopy() {
    if (copy_) calls_.unlink(copy_->path().c_str());
    copy_.reset();
    filledFolders_.clear();
    forgetListings();
}

int DiskImagePlatform::fail(int errorNumber, std::string text) {
    lastError_ = errorNumber;
    lastErrorText_ = std::move(text);
    failureMessage_.clear();
    return -1;
}

int DiskImagePlatform::failWithMessage(int errorNumber, std::string message) {
    fail(errorNumber);
    failureMessage_ = std::move(message);
    return -1;
}

std::string DiskImagePlatform::errorText() const {
    return lastErrorText_.empty() ? errorTextFor(lastError_) : lastErrorText_ + "\n";
}

int DiskImagePlatform::runMtools(const std::string& program, const std::vector<std::string>& arguments,
                                 std::string* output) {
    const MtoolsResult result = mtools_.run(program, arguments);
    if (output) *output = result.output;
    if (result.status == 0) return 0;
    if (result.status < 0) return fail(ENOENT, program + " could not be started");
    return fail(EIO, result.errorLine.empty() ? program + " failed" : result.errorLine);
}

std::string DiskImagePlatform::newStagedPath() { return stagingFolder_ + "/F" + std::to_string(++stagedCount_); }

Handle DiskImagePlatform::openRead(const std::string& path) {
    if (!isImagePath(path)) return hostHandle(fromHost(host_.openRead(path)));
    const InImage at = inImage(path);
    switch (kindOf(path)) {
        case PathKind::RegularFile: break;
        case PathKind::Folder: return fail(EISDIR);
        case PathKind::Unknown: return kNoHandle;
        default: return fail(ENOENT);  // a drive the image lacks too
    }
    if (ready(at) != 0 || fillFile(at) != 0) return kNoHandle;
    const std::string staged = newStagedPath();
    if (runMtools("mcopy", {"-i", imageArgument(*at.drive), "-n", at.name, staged}) != 0) return kNoHandle;
    const Handle h = fromHost(host_.openRead(staged));
    if (h == kNoHandle) return kNoHandle;
    imageFiles_[h] = ImageFile{path, staged, false};
    return h;
}

Handle DiskImagePlatform::create(const std::string& path) {
    if (!isImagePath(path)) return hostHandle(fromHost(host_.create(path)));
    if (!inImage(path).drive) return fail(ENOENT);
    switch (kindOf(path)) {
        case PathKind::Missing: break;
        case PathKind::Folder: return fail(EISDIR);
        case PathKind::Unknown: return kNoHandle;
        default: return fail(EEXIST);
    }
    // The new file is made beside the image and goes into it when it is flushed.
    const std::string staged = newStagedPath();
    const Handle h = fromHost(host_.create(staged));
    if (h == kNoHandle) return kNoHandle;
    imageFiles_[h] = ImageFile{path, staged, true};
    return h;
}

std::int32_t DiskImagePlatform::write(Handle h, const void* buffer, std::int32_t count) {
    const std::int32_t n = host_.write(h, buffer, count);
    if (n < count) fail(host_.lastError());
    return n;
}

std::int32_t DiskImagePlatform::copyRange(Handle from, Handle to, std::int32_t count) {
    if (imageFiles_.count(from) != 0 || imageFiles_.count(to) != 0) return fail(ENOSYS);
    return fromHost(host_.copyRange(from, to, count));
}

int DiskImagePlatform::flush(Handle h) {
    const auto file = imageFiles_.find(h);
    if (file == imageFiles_.end() || !file->second.created) return fromHost(host_.flush(h));
    if (fromHost(host_.writeOut(h)) != 0) return -1;
    // Into the working copy under its own name, in new clusters, read back from there; then
    // into the image, and the image to stable storage.
    const InImage at = inImage(file->second.path);
    if (!at.drive) return fail(ENOENT);
    if (ready(at) != 0) return -1;
    forgetListingOf(*at.drive, at.name);
    if (runMtools("mcopy", {"-i", imageArgument(*at.drive), "-D", "o", file->second.staged, at.name}) != 0) return -1;
    return readBackMatches(at, file->second.staged);
}

int DiskImagePlatform::close(Handle h) {
    const int closed = fromHost(host_.close(h));
    hostFiles_.erase(h);
    const auto file = imageFiles_.find(h);
    if (file != imageFiles_.end()) {
        calls_.unlink(file->second.staged.c_str());
        imageFiles_.erase(file);
    }
    return closed;
}

int DiskImagePlatform::rename(const std::string& oldPath, const std::string& newPath) {
    if (!isImagePath(oldPath) && !isImagePath(newPath)) return fromHost(host_.rename(oldPath, newPath));
    const InImage from = inImage(oldPath);
    const InImage to = inImage(newPath);
    if (!isImagePath(oldPath) || !isImagePath(newPath) || from.drive != to.drive) return fail(EXDEV);
    if (!from.drive) return fail(ENOENT);
    switch (kindOf(oldPath)) {
        case PathKind::Missing: return fail(ENOENT);
        case PathKind::Unknown: return -1;
        default: break;
    }
    if (ready(from) != 0 || ready(to) != 0) return -1;
    // Never replacing: the image is locked, so what is not there now is not there after.
    switch (kindOf(newPath)) {
        case PathKind::Missing: break;
        case PathKind::Unknown: return -1;
        default: return fail(EEXIST);
    }
    forgetListingOf(*from.drive, from.name);
    forgetListingOf(*to.drive, to.name);
    return runMtools("mren", {"-i", imageArgument(*from.drive), "-D", "s", from.name, to.name});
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
    const InImage at = inImage(path);
    if (!at.drive) return fail(ENOENT);
    switch (kindOf(path)) {
        case PathKind::Missing: return fail(ENOENT);
        case PathKind::Folder: return fail(EISDIR);
        case PathKind::Unknown: return -1;
        default: break;
    }
    // Its clusters are filled first: mtools may give them to a file written later, and only
    // a filled cluster that was in use goes back into the image.
    if (fillFile(at) != 0) return -1;
    forgetListingOf(*at.drive, at.name);
    return runMtools("mdel", {"-i", imageArgument(*at.drive), at.name});
}

PathKind DiskImagePlatform::kindOf(const std::string& path) {
    if (!isImagePath(path)) {
        const PathKind kind = host_.kindOf(path);
        if (kind == PathKind::Unknown) fail(host_.lastError());
        return kind;
    }
    const InImage at = inImage(path);
    if (!at.drive) return PathKind::Missing;
    if (ready(at) != 0) return PathKind::Unknown;
    // From the root down, each folder from its listing: a folder that is not there holds nothing.
    std::string folder = "::/";
    std::size_t start = 3;
    while (start < at.name.size()) {
        std::size_t end = at.name.find('/', start);
        if (end == std::string::npos) end = at.name.size();
        if (end > start) {
            const Listing* listing = listingOf(*at.drive, folder);
            if (!listing) return PathKind::Unknown;
            const auto entry = listing->find(dosUpperCase(at.name.substr(start, end - start)));
            if (entry == listing->end()) return PathKind::Missing;
            if (end == at.name.size()) return entry->second;
            if (entry->second != PathKind::Folder) return PathKind::Missing;
            folder = at.name.substr(0, end);
        }
        start = end + 1;
    }
    return PathKind::Folder;  // the root
}

const DiskImagePlatform::Listing* DiskImagePlatform::listingOf(const FatDrive& drive, const std::string& folder) {
    const std::string key = std::to_string(drive.offset()) + folder;
    const auto known = listings_.find(key);
    if (known != listings_.end()) return &known->second;
    std::string output;
    if (runMtools("mdir", {"-i", imageArgument(drive), "-b", "-a", folder}, &output) != 0) return nullptr;
    // One line per entry, its whole name (::/VXSERVER/SERVER.EXE); the folders with a slash
    // at the end.
    Listing listing;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string entry = output.substr(start, end - start);
        while (!entry.empty() && (entry.back() == '\r' || entry.back() == ' ')) entry.pop_back();
        start = end + 1;
        const bool isFolder = !entry.empty() && entry.back() == '/';
        if (isFolder) entry.pop_back();
        const std::size_t slash = entry.rfind('/');
        if (entry.rfind("::/", 0) != 0 || slash + 1 >= entry.size()) continue;
        listing[dosUpperCase(entry.substr(slash + 1))] = isFolder ? PathKind::Folder : PathKind::RegularFile;
    }
    return &listings_.emplace(key, std::move(listing)).first->second;
}

void DiskImagePlatform::forgetListingOf(const FatDrive& drive, const std::string& name) {
    InImage at;
    at.name = name;
    listings_.erase(std::to_string(drive.offset()) + at.folder());
}

FolderLock DiskImagePlatform::lockFolderOf(const std::string& path) {
    if (!isImagePath(path)) return host_.lockFolderOf(path);
    return FolderLock::Locked;  // the whole image is locked for the whole run
}

int DiskImagePlatform::flushDirectoryOf(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.flushDirectoryOf(path));
    if (!inImage(path).drive) return fail(ENOENT);
    return 0;  // the working copy's changes go into the image in one commit
}

int DiskImagePlatform::copyAttributes(const std::string& from, const std::string& to) {
    if (!isImagePath(from) && !isImagePath(to)) return fromHost(host_.copyAttributes(from, to));
    if (!isImagePath(from) || !isImagePath(to)) return 0;  // a host file has no FAT attributes to give or take
    const InImage source = inImage(from);
    const InImage target = inImage(to);
    if (!source.drive || !target.drive) return fail(ENOENT);
    if (ready(source) != 0 || ready(target) != 0) return -1;
    std::string shown;
    if (runMtools("mattrib", {"-i", imageArgument(*source.drive), source.name}, &shown) != 0) return -1;
    std::vector<std::string> arguments{"-i", imageArgument(*target.drive)};
    for (const std::string& setting : attributeSettings(shown)) arguments.push_back(setting);
    arguments.push_back(target.name);
    forgetListingOf(*target.drive, target.name);
    return runMtools("mattrib", arguments);
}

int DiskImagePlatform::isSameFile(Handle h, const std::string& path) {
    const auto file = imageFiles_.find(h);
    if (file == imageFiles_.end()) {
        if (!isImagePath(path)) return fromHost(host_.isSameFile(h, path));
        // A host file is never one of the image's.
        return hostFiles_.count(h) != 0 ? 0 : fail(EBADF);
    }
    if (!isImagePath(path)) return 0;
    // FAT has no second names: the same name is the same file.
    const InImage open = inImage(file->second.path);
    const InImage there = inImage(path);
    return open.drive == there.drive && open.name == there.name ? 1 : 0;
}

int DiskImagePlatform::canCreateIn(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.canCreateIn(path));
    if (!inImage(path).drive) return fail(ENOENT);
    // An exchange opened the image for writing; an inspection tells whether it could.
    if (access_ == ImageAccess::ReadOnly && calls_.access(imagePath_.c_str(), W_OK) != 0) return fail(errno);
    return 0;
}

std::string DiskImagePlatform::fileNamedBy(const std::string& path) {
    return isImagePath(path) ? path : host_.fileNamedBy(path);  // FAT has no links
}

int DiskImagePlatform::nameFits(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.nameFits(path));
    // FAT's long names: 255 characters a name.
    if (!fitsNameLimits(path, longestPath(), kLongestName)) return fail(ENAMETOOLONG);
    return 0;
}

bool DiskImagePlatform::replacesInOneStep(const std::string& path) {
    return isImagePath(path) ? false : host_.replacesInOneStep(path);
}

int DiskImagePlatform::heldBackChanges(CommitSource& source) {
    if (copy_->changes(source.writes) != 0) return copy_->lastError();
    source.newBytes = [this](const PendingWrite& write, std::string& bytes) {
        return copy_->readBack(write.offset, bytes.data(), bytes.size()) == 0 ? 0 : copy_->lastError();
    };
    // The image read back holds, in every range written, the working copy's bytes, in which
    // the new server file was read back and compared before. A MiB at a time: the memory
    // taken does not grow with the file moved.
    source.readBack = [this, writes = source.writes](bool& same) {
        constexpr std::uint64_t kPiece = 1 << 20;
        std::string inImage, inCopy;
        same = true;
        for (const PendingWrite& write : writes) {
            for (std::uint64_t at = write.offset; at < write.offset + write.length; at += inImage.size()) {
                const std::uint64_t count = std::min(write.offset + write.length - at, kPiece);
                inImage.assign(count, '\0');
                inCopy.assign(count, '\0');
                if (device_->read(at, inImage.data(), inImage.size()) != 0) return device_->lastError();
                if (copy_->readBack(at, inCopy.data(), inCopy.size()) != 0) return copy_->lastError();
                if (inImage != inCopy) same = false;
            }
        }
        return 0;
    };
    return 0;
}

Platform::Commit DiskImagePlatform::commitChanges() {
    if (!device_ || !copy_) return {};  // nothing of the image was read, so nothing changed
    // A break waits until the commit has ended, whichever way, so that the run's last
    // words tell how it left the image.
    const HeldBackSignals held;
    CommitSource source;
    if (const int error = heldBackChanges(source); error != 0) {
        dropWorkingCopy();
        return {false, "\a\n  Error writing disk image " + imagePath_ + " : " + errorTextFor(error) +
                           "  The disk image has been put back as it was; nothing was changed.\n\n"};
    }
    const CommitTarget target{calls_, *device_, imagePath_, journalPath_, identity_};
    const Commit commit = commitToImage(target, source);
    // Either way a second call commits nothing: the image holds the changes, or it is as it
    // was and the working copy that held them is gone.
    if (commit.done) {
        copy_->committed(source.writes);
    } else {
        dropWorkingCopy();
    }
    return commit;
}

std::string DiskImagePlatform::commandLinePath(const std::string& argument) const {
    // FAT ignores case: paths inside the image are held and shown in upper case.
    return isImagePath(argument) ? dosUpperCase(argument) : host_.commandLinePath(argument);
}

}  // namespace kedro

#include "platform/disk_image/disk_image_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/disk_image/blkid_library.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/image_device.h"
#include "platform/disk_image/layout_probe.h"
#include "platform/disk_image/loaded_library.h"
#include "platform/paths.h"

namespace kedro {

namespace {

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCase(std::string text) {
    for (char& c : text) c = upper(c);
    return text;
}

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

}  // namespace

DiskImagePlatform::DiskImagePlatform(Platform& host, std::string imagePath, MtoolsRunner& mtools, SystemCalls& calls,
                                     ImageAccess access)
    : host_(host), imagePath_(std::move(imagePath)), mtools_(mtools), calls_(calls), access_(access) {}

DiskImagePlatform::~DiskImagePlatform() {
    // qemu-nbd ends before the lock goes: no emulator can start on the image while it runs.
    device_.reset();
    for (const auto& entry : imageFiles_) host_.close(entry.first);
    if (!stagingFolder_.empty()) calls_.removeTree(stagingFolder_.c_str());
    // Closing the image lets go of its lock.
    if (imageFd_ >= 0) calls_.close(imageFd_);
}

Platform::Preparation DiskImagePlatform::readLayout() {
    struct stat info {};
    if (calls_.fstat(imageFd_, &info) != 0 || !S_ISREG(info.st_mode)) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " is not a file!\n\n");
    }
    const auto length = static_cast<std::uint64_t>(info.st_size);
    const std::string head = bytesAt(calls_, imageFd_, 0, 512);
    const std::string tail = length >= 512 ? bytesAt(calls_, imageFd_, static_cast<off_t>(length - 512), 512) : "";
    const ImageFormat format = imageFormatOf(head, tail, length);
    ImageDevice opened = openImageDevice(imageFd_, imagePath_, format, access_ == ImageAccess::ReadOnly, calls_);
    if (!opened.device) return refused(opened.refusal);
    device_ = std::move(opened.device);
    servedByQemu_ = !format.driver.empty();
    formatName_ = format.name;
    // libblkid reads files: a raw image is probed where it lies, any other through the device.
    layout_ = servedByQemu_ ? layoutThrough(*device_, stagingFolder_ + "/layout") : diskLayoutOf(imageFd_, format.dataLength);
    if (!layout_.error.empty()) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " could not be read : " + layout_.error + "\n\n");
    }
    if (layout_.drives.empty()) return refused("\a\n  ERROR: Disk image " + imagePath_ + " holds no FAT volume!\n\n");
    return {};
}

namespace {

constexpr off_t kQemuWriteByte = 101;  // QEMU's "write" permission: 100 plus its number

// A lock of `type` on `length` bytes from `start` (0: to the end, and past it), not waiting.
bool lockBytes(int fd, short type, off_t start, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Whether another open file description holds a lock on QEMU's write byte.
bool writerHolds(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kQemuWriteByte;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type != F_UNLCK;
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
        locked = lockBytes(imageFd_, F_RDLCK, 0, kQemuWriteByte) && lockBytes(imageFd_, F_RDLCK, kQemuWriteByte + 1, 0) &&
                 !writerHolds(imageFd_);
    } else {
        locked = calls_.lockWholeFile(imageFd_, F_WRLCK) == 0;
    }
    if (!locked) return refused("\a\n  ERROR: Disk image " + imagePath_ + " is in use by another program!\n\n");
    return {};
}

Platform::Preparation DiskImagePlatform::openImage() {
    if (!mtoolsInstalled()) {
        return refused("\a\n  ERROR: --image needs GNU mtools; install the package mtools (apt-get install mtools).\n\n");
    }
    // Loaded only now: a run without an image never loads it.
    if (!blkidLoad().loaded()) return refused(blkidLoad().missingText());
    // An exchange opens the image for writing; an inspection only reads, and an open file
    // description carries the lock either way.
    const int flags = access_ == ImageAccess::ReadOnly ? O_RDONLY : O_RDWR;
    const int fd = calls_.open(imagePath_.c_str(), flags | O_CLOEXEC, 0);
    if (fd < 0) return refused("\a\n  Error opening disk image " + imagePath_ + " : " + errorTextFor(errno) + "\n\n");
    imageFd_ = fd;
    // The lock comes first: qemu-nbd takes none of its own.
    const Preparation locked = lockImage();
    if (!locked.ready) return locked;
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/kedro-XXXXXX";
    // The folder is made with mode 0700: the staged files are the user's alone.
    if (calls_.makeTemporaryFolder(pattern.data()) == nullptr) {
        return refused("\a\n  Error creating a staging folder : " + errorTextFor(errno) + "\n\n");
    }
    stagingFolder_ = pattern;
    return readLayout();
}

Platform::Preparation DiskImagePlatform::prepareFor(const std::vector<std::string>& paths) {
    if (imageFd_ < 0) {
        const Preparation opened = openImage();
        if (!opened.ready) return opened;
    }
    // The line names the drive of the last path in the image.
    const FatDrive* shown = nullptr;
    for (const std::string& path : paths) {
        if (!isImagePath(path)) continue;
        const InImage at = inImage(path);
        if (!at.drive) return refused(noSuchDrive(path));
        shown = at.drive;
    }
    std::string text = "  Disk image: " + imagePath_ + " (";
    if (formatName_ != "raw") text += formatName_ + ", ";
    if (!shown) return {true, text + "no path names a drive of it)\n"};
    return {true, text + "drive " + shown->letter + ": " + shown->fatType + " at sector " +
                      std::to_string(shown->firstSector) + ")\n"};
}

std::string DiskImagePlatform::noSuchDrive(const std::string& path) const {
    std::string letters;
    for (const FatDrive& drive : layout_.drives) letters += std::string(letters.empty() ? "" : " ") + drive.letter + ":";
    return "\a\n  ERROR: Disk image " + imagePath_ + " has no FAT drive " + upper(path[0]) + ": (its FAT drives: " +
           letters + ")!\n\n";
}

bool DiskImagePlatform::isImagePath(const std::string& path) const {
    return path.size() >= 2 && path[1] == ':' && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

DiskImagePlatform::InImage DiskImagePlatform::inImage(const std::string& path) const {
    InImage at;
    for (const FatDrive& drive : layout_.drives) {
        if (drive.letter == upper(path[0])) at.drive = &drive;
    }
    std::string name = upperCase(path.substr(2));
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    if (name.empty() || name[0] != '/') name.insert(name.begin(), '/');  // the root is each drive's current folder
    at.name = "::" + name;
    return at;
}

std::string DiskImagePlatform::imageArgument(const FatDrive& drive) const {
    return imagePath_ + "@@" + std::to_string(drive.offset());
}

int DiskImagePlatform::fail(int errorNumber, std::string text) {
    lastError_ = errorNumber;
    lastErrorText_ = std::move(text);
    return -1;
}

std::string DiskImagePlatform::errorText() const {
    return lastErrorText_.empty() ? errorTextFor(lastError_) : lastErrorText_ + "\n";
}

int DiskImagePlatform::runMtools(const std::string& program, const std::vector<std::string>& arguments,
                                 std::string* output) {
    // mtools reads the image file itself, which only a raw image or fixed VHD is as it holds
    // its disk; the others are for a copy of the volume made through the block device.
    if (servedByQemu_) return fail(ENOTSUP);
    const MtoolsResult result = mtools_.run(program, arguments);
    if (output) *output = result.output;
    if (result.status == 0) return 0;
    if (result.status < 0) return fail(ENOENT, program + " could not be started");
    // A name that is not there reads as on any file system; anything else in mtools' words.
    if (result.errorLine.find("not found") != std::string::npos) return fail(ENOENT);
    return fail(EIO, result.errorLine.empty() ? program + " failed" : result.errorLine);
}

int DiskImagePlatform::flushImage() {
    if (calls_.fsync(imageFd_) != 0) return fail(errno);
    return 0;
}

std::string DiskImagePlatform::newStagedPath() { return stagingFolder_ + "/F" + std::to_string(++stagedCount_); }

Handle DiskImagePlatform::openRead(const std::string& path) {
    if (!isImagePath(path)) return hostHandle(fromHost(host_.openRead(path)));
    const InImage at = inImage(path);
    if (!at.drive) return fail(ENOENT);
    const std::string staged = newStagedPath();
    if (runMtools("mcopy", {"-i", imageArgument(*at.drive), "-n", at.name, staged}) != 0) return kNoHandle;
    const Handle h = fromHost(host_.openRead(staged));
    if (h == kNoHandle) return kNoHandle;
    imageFiles_[h] = ImageFile{path, staged, false};
    return h;
}

Handle DiskImagePlatform::create(const std::string& path) {
    if (!isImagePath(path)) return hostHandle(fromHost(host_.create(path)));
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

int DiskImagePlatform::flush(Handle h) {
    const auto file = imageFiles_.find(h);
    if (file == imageFiles_.end() || !file->second.created) return fromHost(host_.flush(h));
    if (fromHost(host_.writeOut(h)) != 0) return -1;
    // Into the image under its own name, in new clusters; then the image to stable storage.
    const InImage at = inImage(file->second.path);
    if (runMtools("mcopy", {"-i", imageArgument(*at.drive), "-D", "o", file->second.staged, at.name}) != 0) return -1;
    return flushImage();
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
    // Never replacing: the image is locked, so what is not there now is not there after.
    switch (kindOf(newPath)) {
        case PathKind::Missing: break;
        case PathKind::Unknown: return -1;
        default: return fail(EEXIST);
    }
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
    if (kindOf(path) == PathKind::Folder) return fail(EISDIR);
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
    if (at.name == "::/") return PathKind::Folder;  // the root
    const std::size_t slash = at.name.rfind('/');
    const std::string folder = slash == 2 ? "::/" : at.name.substr(0, slash);
    std::string listing;
    const int errorBefore = lastError_;
    const std::string errorTextBefore = lastErrorText_;
    if (runMtools("mdir", {"-i", imageArgument(*at.drive), "-b", "-a", folder}, &listing) != 0) {
        if (lastError_ != ENOENT) return PathKind::Unknown;
        // A folder that is not there holds nothing: an answer, not a failure.
        lastError_ = errorBefore;
        lastErrorText_ = errorTextBefore;
        return PathKind::Missing;
    }
    // One line per entry, the folders with a slash at the end.
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string entry = upperCase(listing.substr(start, end - start));
        while (!entry.empty() && (entry.back() == '\r' || entry.back() == ' ')) entry.pop_back();
        if (entry == at.name) return PathKind::RegularFile;
        if (entry == at.name + "/") return PathKind::Folder;
        start = end + 1;
    }
    return PathKind::Missing;
}

FolderLock DiskImagePlatform::lockFolderOf(const std::string& path) {
    if (!isImagePath(path)) return host_.lockFolderOf(path);
    return FolderLock::Locked;  // the whole image is locked for the whole run
}

int DiskImagePlatform::flushDirectoryOf(const std::string& path) {
    if (!isImagePath(path)) return fromHost(host_.flushDirectoryOf(path));
    return flushImage();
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

std::string DiskImagePlatform::commandLinePath(const std::string& argument) const {
    // FAT ignores case: paths inside the image are held and shown in upper case.
    return isImagePath(argument) ? upperCase(argument) : host_.commandLinePath(argument);
}

}  // namespace kedro

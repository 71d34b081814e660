#include "platform/disk_image/disk_image_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/disk_image/cluster_runs.h"
#include "platform/disk_image/direct_commit.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/raw_block_device.h"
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

// Whether an mdir -b listing names `name` as a folder.
bool listsFolder(const std::string& listing, const std::string& name) {
    std::size_t start = 0;
    while (start < listing.size()) {
        std::size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string entry = upperCase(listing.substr(start, end - start));
        while (!entry.empty() && (entry.back() == '\r' || entry.back() == ' ')) entry.pop_back();
        if (entry == name + "/") return true;
        start = end + 1;
    }
    return false;
}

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

DiskImagePlatform::DiskImagePlatform(Platform& host, std::string imagePath, MtoolsRunner& mtools, SystemCalls& calls)
    : host_(host), imagePath_(std::move(imagePath)), mtools_(mtools), calls_(calls) {}

DiskImagePlatform::~DiskImagePlatform() {
    for (const auto& entry : imageFiles_) host_.close(entry.first);
    // The working copy goes first, so that a staging folder that cannot be removed is empty.
    if (copy_) calls_.unlink(copy_->path().c_str());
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
    if (!format.refusedAs.empty()) {
        return refused("\a\n  ERROR: " + imagePath_ + " is a " + format.refusedAs +
                       " disk image; convert it to a raw image first (qemu-img convert -O raw).\n\n");
    }
    formatName_ = format.name;
    diskSize_ = format.dataLength / BlockDevice::kSectorSize * BlockDevice::kSectorSize;
    layout_ = diskLayoutOf(imageFd_, format.dataLength);
    if (!layout_.error.empty()) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " could not be read : " + layout_.error + "\n\n");
    }
    if (layout_.drives.empty()) return refused("\a\n  ERROR: Disk image " + imagePath_ + " holds no FAT volume!\n\n");
    return {};
}

Platform::Preparation DiskImagePlatform::openImage() {
    if (!mtoolsInstalled()) {
        return refused("\a\n  ERROR: --image needs GNU mtools; install the package mtools (apt-get install mtools).\n\n");
    }
    // Read and write: the image must be writable, and an open file description carries the lock.
    const int fd = calls_.open(imagePath_.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return refused("\a\n  Error opening disk image " + imagePath_ + " : " + errorTextFor(errno) + "\n\n");
    imageFd_ = fd;
    // The lock emulators take on the images they run (QEMU: open file description locks);
    // a whole-file write lock conflicts with any of them.
    if (calls_.lockWholeFile(imageFd_, F_WRLCK) != 0) {
        return refused("\a\n  ERROR: Disk image " + imagePath_ + " is in use by another program!\n\n");
    }
    const Preparation read = readLayout();
    if (!read.ready) return read;
    device_ = std::make_unique<RawBlockDevice>(imageFd_, diskSize_, calls_);
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary && *temporary ? temporary : "/tmp") + "/kedro-XXXXXX";
    // The folder is made with mode 0700: the staged files are the user's alone.
    if (calls_.makeTemporaryFolder(pattern.data()) == nullptr) {
        return refused("\a\n  Error creating a staging folder : " + errorTextFor(errno) + "\n\n");
    }
    stagingFolder_ = pattern;
    return {};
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
    std::string listing;
    if (runMtools("mdir", {"-i", imageArgument(drive), "-b", "-a", parent}, &listing) != 0) return -1;
    if (!listsFolder(listing, folder)) return 1;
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

int DiskImagePlatform::commitChanges() {
    if (!copy_) return 0;  // nothing was read, so nothing changed
    int error = 0;
    return commitDirectly(*device_, *copy_, error) == 0 ? 0 : fail(error);
}

int DiskImagePlatform::refillFromImage() {
    if (commitChanges() != 0) return -1;
    dropWorkingCopy();
    return 0;
}

void DiskImagePlatform::dropWorkingCopy() {
    if (copy_) calls_.unlink(copy_->path().c_str());
    copy_.reset();
    filledFolders_.clear();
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
    // A name that is not there reads as on any file system; anything else in mtools' words.
    if (result.errorLine.find("not found") != std::string::npos) return fail(ENOENT);
    return fail(EIO, result.errorLine.empty() ? program + " failed" : result.errorLine);
}

std::string DiskImagePlatform::newStagedPath() { return stagingFolder_ + "/F" + std::to_string(++stagedCount_); }

Handle DiskImagePlatform::openRead(const std::string& path) {
    if (!isImagePath(path)) return hostHandle(fromHost(host_.openRead(path)));
    const InImage at = inImage(path);
    if (!at.drive) return fail(ENOENT);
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
    // Into the working copy under its own name, in new clusters, read back from there; then
    // into the image, and the image to stable storage.
    const InImage at = inImage(file->second.path);
    if (!at.drive) return fail(ENOENT);
    if (ready(at) != 0) return -1;
    if (runMtools("mcopy", {"-i", imageArgument(*at.drive), "-D", "o", file->second.staged, at.name}) != 0) return -1;
    if (readBackMatches(at, file->second.staged) != 0) return -1;
    return commitChanges();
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
    if (ready(from) != 0 || ready(to) != 0) return -1;
    // Never replacing: the image is locked, so what is not there now is not there after.
    switch (kindOf(newPath)) {
        case PathKind::Missing: break;
        case PathKind::Unknown: return -1;
        default: return fail(EEXIST);
    }
    if (runMtools("mren", {"-i", imageArgument(*from.drive), "-D", "s", from.name, to.name}) != 0) return -1;
    return commitChanges();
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
    if (ready(at) != 0) return -1;
    if (kindOf(path) == PathKind::Folder) return fail(EISDIR);
    // Its clusters are filled first: mtools may give them to a file written later, and only
    // a filled cluster that was in use goes back into the image.
    if (fillFile(at) != 0) return -1;
    if (runMtools("mdel", {"-i", imageArgument(*at.drive), at.name}) != 0) return -1;
    return commitChanges();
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
    if (commitChanges() != 0) return -1;
    return device_->flush() == 0 ? 0 : fail(device_->lastError());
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
    if (runMtools("mattrib", arguments) != 0) return -1;
    return commitChanges();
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
    return 0;  // the image was opened for writing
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

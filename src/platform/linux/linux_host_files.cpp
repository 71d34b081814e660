#include "platform/linux/linux_host_files.h"

#include "platform/linux/image_openers.h"

#include <cerrno>
#include <climits>

namespace kedro {

namespace {

constexpr off_t kQemuWriteByte = 101;  // QEMU's "write" permission: 100 plus its number

// The error of the call that just failed, never 0.
int lastError() { return errno != 0 ? errno : EIO; }

// The folder that holds `path`'s last name.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A lock another program holds is "in use" (EAGAIN is EWOULDBLOCK); any other failure is
// told as it is.
int refusal(int error) { return error == EAGAIN || error == EACCES ? EBUSY : error; }

}  // namespace

LinuxHostFile::~LinuxHostFile() { calls_.close(fd_); }

int LinuxHostFile::readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) {
    got = 0;
    char* bytes = static_cast<char*>(buffer);
    while (got < count) {
        const ssize_t n = calls_.pread(fd_, bytes + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        if (n == 0) break;  // the file's end
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int LinuxHostFile::writeAt(std::uint64_t offset, const void* buffer, std::size_t count) {
    const char* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = calls_.pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return lastError();
        // A write that takes nothing more has found the disk full.
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int LinuxHostFile::flush() { return calls_.fsync(fd_) == 0 ? 0 : lastError(); }

int LinuxHostFile::length(std::uint64_t& bytes) {
    struct stat info {};
    if (calls_.fstat(fd_, &info) != 0) return lastError();
    bytes = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

int LinuxHostFile::cutTo(std::uint64_t bytes) {
    std::uint64_t now = 0;
    if (const int error = length(now); error != 0) return error;
    if (bytes > now) return EINVAL;
    return calls_.shorten(fd_, static_cast<off_t>(bytes)) == 0 ? 0 : lastError();
}

int LinuxHostFiles::keepRegular(int fd, std::unique_ptr<HostFile>& file) {
    auto opened = std::make_unique<LinuxHostFile>(calls_, fd);  // closes it on every failure
    struct stat info {};
    if (calls_.fstat(fd, &info) != 0) return lastError();
    if (S_ISDIR(info.st_mode)) return EISDIR;
    if (!S_ISREG(info.st_mode)) return EINVAL;  // a FIFO, a device
    file = std::move(opened);
    return 0;
}

// QEMU takes shared locks on single bytes: 100 and up for what it does with an image, 200
// and up for what it lets no other program do, 101 for writing. A whole-file write lock
// conflicts with any QEMU that has the image open. An inspection shares the image with
// other readers: its shared lock covers every byte but 101, so that it sees a writer there
// and other inspections do not read as one, and a QEMU that would write finds 201 held.
int LinuxHostFiles::lockImage(int fd, ImageOpening how) {
    if (how == ImageOpening::Exchange) return calls_.lockWholeFile(fd, F_WRLCK) == 0 ? 0 : refusal(lastError());
    if (calls_.lockBytes(fd, F_RDLCK, 0, kQemuWriteByte) != 0) return refusal(lastError());
    if (calls_.lockBytes(fd, F_RDLCK, kQemuWriteByte + 1, 0) != 0) return refusal(lastError());
    struct flock writer {};
    writer.l_type = F_WRLCK;
    writer.l_whence = SEEK_SET;
    writer.l_start = kQemuWriteByte;
    writer.l_len = 1;
    if (calls_.lockInTheWay(fd, &writer) != 0) return lastError();
    return writer.l_type == F_UNLCK ? 0 : EBUSY;
}

int LinuxHostFiles::openImage(const std::string& path, ImageOpening how, std::unique_ptr<HostFile>& file) {
    // Never waiting: not for a FIFO's writer, and not for a lease's holder to let go
    // (EWOULDBLOCK, another program's open file).
    const int access = how == ImageOpening::Exchange ? O_RDWR : O_RDONLY;
    const int fd = calls_.open(path.c_str(), access | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return errno == EWOULDBLOCK ? EBUSY : lastError();
    std::unique_ptr<HostFile> opened;
    if (const int error = keepRegular(fd, opened); error != 0) return error;
    // The lock comes first: nothing of the image is read before it is held.
    if (const int error = lockImage(fd, how); error != 0) return error;
    file = std::move(opened);
    return 0;
}

int LinuxHostFiles::openExisting(const std::string& path, std::unique_ptr<HostFile>& file) {
    const int fd = calls_.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return lastError();
    return keepRegular(fd, file);
}

int LinuxHostFiles::createNew(const std::string& path, std::unique_ptr<HostFile>& file) {
    const int fd = calls_.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return lastError();
    file = std::make_unique<LinuxHostFile>(calls_, fd);
    return 0;
}

int LinuxHostFiles::rename(const std::string& from, const std::string& to) {
    return calls_.renameNoReplace(from.c_str(), to.c_str()) == 0 ? 0 : lastError();
}

int LinuxHostFiles::remove(const std::string& path) { return calls_.unlink(path.c_str()) == 0 ? 0 : lastError(); }

int LinuxHostFiles::flushFolderOf(const std::string& path) {
    const int fd = calls_.open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return lastError();
    const int error = calls_.fsync(fd) == 0 ? 0 : lastError();
    calls_.close(fd);
    return error;
}

int LinuxHostFiles::entryAt(const std::string& path, HostEntry& entry) {
    entry = {};
    struct stat info {};
    if (calls_.lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 0 : lastError();
    entry.kind = S_ISREG(info.st_mode) ? HostEntry::Kind::RegularFile : HostEntry::Kind::Other;
    entry.links = static_cast<std::uint32_t>(info.st_nlink);
    return 0;
}

int LinuxHostFiles::resolve(const std::string& path, std::string& resolved) {
    char full[PATH_MAX];
    if (calls_.realpath(path.c_str(), full) == nullptr) return lastError();
    resolved = full;
    return 0;
}

int LinuxHostFiles::mayWrite(const std::string& path) { return calls_.access(path.c_str(), W_OK) == 0 ? 0 : lastError(); }

int LinuxHostFiles::namesOf(HostFile& file, std::uint32_t& names) {
    auto* own = dynamic_cast<LinuxHostFile*>(&file);
    if (own == nullptr) return EBADF;
    struct stat info {};
    if (calls_.fstat(own->descriptor(), &info) != 0) return lastError();
    names = static_cast<std::uint32_t>(info.st_nlink);
    return 0;
}

int LinuxHostFiles::openElsewhere(HostFile& image, OtherOpener& who) {
    // A lease, which only a file that no other open file holds can take, and /proc for who
    // holds it.
    who = {};
    auto* file = dynamic_cast<LinuxHostFile*>(&image);
    if (!file) return EBADF;
    return otherOpenersOf(calls_, file->descriptor(), who);
}

}  // namespace kedro

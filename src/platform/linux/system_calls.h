// The Linux system calls that the platform makes, behind one small class: the real ones by
// default, and in tests a subclass that fails, shortens or stops at any one of them, below
// every buffer of the platform, so that a held-back write fails where the disk would fail it.
// Every file, descriptor, lock and process call of this room goes through here, but for the
// async-signal-safe ones that may not: the child's between fork and exec (helper_process.cpp)
// and the signal handler's write to its wake-up pipe (break_signals.cpp). Each call keeps the
// system's own answer (-1 with errno set); the layers above give 0 or an error number.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace kedro {

// Removes the folder `path` and all it holds: 0, or -1 with errno set.
int removeTree(const char* path);

// Every extended attribute of `from` that may be copied, through libattr, the system
// ACLs included: 0, or -1 with errno set. A file system without them, and an attribute
// this user may not set (security.capability, trusted.*), are no failure.
int copyExtendedAttributes(int from, int to);

// Positions past 2 GiB are told apart from failures (a large file is refused by its length,
// not misread): file offsets here are 64-bit.
static_assert(sizeof(off_t) == 8, "64-bit file offsets (_FILE_OFFSET_BITS=64)");

class SystemCalls {
public:
    virtual ~SystemCalls() = default;

    virtual int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
    virtual int close(int fd) { return ::close(fd); }
    virtual ssize_t pread(int fd, void* data, size_t size, off_t at) { return ::pread(fd, data, size, at); }
    virtual ssize_t pwrite(int fd, const void* data, size_t size, off_t at) { return ::pwrite(fd, data, size, at); }
    virtual ssize_t read(int fd, void* data, size_t size) { return ::read(fd, data, size); }
    virtual ssize_t write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }
    virtual int fsync(int fd) { return ::fsync(fd); }
    // Bytes from `in` at `*inAt` to `out` at `*outAt`, inside the kernel; both offsets move.
    virtual ssize_t copyFileRange(int in, off_t* inAt, int out, off_t* outAt, size_t size) {
        return ::copy_file_range(in, inAt, out, outAt, size, 0);
    }
    virtual int fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
    virtual int stat(const char* path, struct stat* info) { return ::stat(path, info); }
    virtual int lstat(const char* path, struct stat* info) { return ::lstat(path, info); }
    virtual int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
    virtual int fchown(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }
    // With the effective user and group, as a creation would be judged.
    virtual int access(const char* path, int mode) { return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS); }
    // Never replaces: RENAME_NOREPLACE.
    virtual int renameNoReplace(const char* from, const char* to) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
    }
    virtual int rename(const char* from, const char* to) { return ::rename(from, to); }
    virtual int link(const char* existing, const char* newName) { return ::link(existing, newName); }
    virtual int unlink(const char* path) { return ::unlink(path); }
    virtual int flock(int fd, int operation) { return ::flock(fd, operation); }
    virtual long pathconf(const char* path, int name) { return ::pathconf(path, name); }
    // The inode flags of an open file (FS_IMMUTABLE_FL, FS_APPEND_FL...).
    virtual int fileFlags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
    virtual int statvfs(const char* path, struct statvfs* info) { return ::statvfs(path, info); }
    // Every symbolic link of `path` followed into `resolved` (PATH_MAX bytes); null on failure.
    virtual char* realpath(const char* path, char* resolved) { return ::realpath(path, resolved); }
    // The extended attributes of one open file, ACLs among them, given to another.
    virtual int copyExtendedAttributes(int from, int to) { return kedro::copyExtendedAttributes(from, to); }
    virtual int isatty(int fd) { return ::isatty(fd); }
    // The user whose rights the calls are judged by.
    virtual uid_t effectiveUser() { return ::geteuid(); }
    // F_GETFD, F_GETFL and F_SETFL.
    virtual int fcntl(int fd, int command, int argument = 0) { return ::fcntl(fd, command, argument); }
    // An open file description lock of `type` (F_WRLCK, F_RDLCK) over the whole file, not
    // waiting: the kind QEMU takes on the images it runs.
    virtual int lockWholeFile(int fd, short type) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        return ::fcntl(fd, F_OFD_SETLK, &lock);
    }
    // An open file description lock of `type` on `length` bytes from `start` (0: to the end,
    // and past it), not waiting: QEMU's single bytes.
    virtual int lockBytes(int fd, short type, off_t start, off_t length) {
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        return ::fcntl(fd, F_OFD_SETLK, &lock);
    }
    // The first lock of another open file description that would stand in the way of
    // `lock`; l_type F_UNLCK where none would.
    virtual int lockInTheWay(int fd, struct flock* lock) { return ::fcntl(fd, F_OFD_GETLK, lock); }
    // Only ever shortens: a file this run made longer, back to the length it had before.
    virtual int shorten(int fd, off_t length) { return ::ftruncate(fd, length); }
    // A new folder for this user alone (mode 0700), named from `pattern` ending in XXXXXX.
    virtual char* makeTemporaryFolder(char* pattern) { return ::mkdtemp(pattern); }
    // A folder and everything in it.
    virtual int removeTree(const char* path) { return kedro::removeTree(path); }

    // The calls that start a helper program (qemu-nbd, qemu-img), talk to it and end it. What
    // the child does between fork and exec makes no call through here (helper_process.cpp).
    virtual pid_t fork() { return ::fork(); }
    virtual pid_t waitpid(pid_t child, int* status, int options) { return ::waitpid(child, status, options); }
    virtual int pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC); }  // closed on exec
    // Only ever to a helper this process started and has not yet waited for.
    virtual int kill(pid_t process, int signalNumber) { return ::kill(process, signalNumber); }
    virtual int socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
    virtual int bind(int fd, const sockaddr* address, socklen_t length) { return ::bind(fd, address, length); }
    virtual int listen(int fd, int backlog) { return ::listen(fd, backlog); }
    virtual int connect(int fd, const sockaddr* address, socklen_t length) { return ::connect(fd, address, length); }
    // Waits until one of `fds` is ready, for `timeout` milliseconds at most (-1: for as long as it takes).
    virtual int poll(pollfd* fds, nfds_t count, int timeout) { return ::poll(fds, count, timeout); }
    // Both ends closed on exec and never blocking: the wake-up a signal handler writes to.
    virtual int nonBlockingPipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC | O_NONBLOCK); }
    virtual ssize_t readlink(const char* path, char* target, size_t size) { return ::readlink(path, target, size); }
    // The names in a folder, "." and ".." left out: 0, or -1 with errno set.
    virtual int listFolder(const char* path, std::vector<std::string>& names) {
        DIR* folder = ::opendir(path);
        if (folder == nullptr) return -1;
        names.clear();
        errno = 0;
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        const int error = errno;
        ::closedir(folder);
        errno = error;
        return error == 0 ? 0 : -1;
    }
};

// The calls as the system makes them.
SystemCalls& realSystemCalls();

}  // namespace kedro

#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/paths.h"

namespace kedro {

namespace {

// The folder that holds `path`, as the system names it: up to its last separator. A drive
// prefix is part of the name here, so "C:NAME" lies in the current folder.
std::string folderOf(const std::string& path) {
    const std::string name = systemPath(path);
    const auto lastSeparator = name.rfind('/');
    if (lastSeparator == std::string::npos) return ".";
    return name.substr(0, lastSeparator + 1);
}

// A call the file system does not implement (FUSE volumes, FAT).
bool notImplemented(int errorNumber) {
    return errorNumber == ENOSYS || errorNumber == ENOTSUP || errorNumber == EOPNOTSUPP;
}

}  // namespace

SystemCalls& realSystemCalls() {
    static SystemCalls calls;
    return calls;
}

int removeTree(const char* path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (!error) return 0;
    errno = error.value();
    return -1;
}


int LinuxPlatform::keepOnlyRegularFile(int fd) {
    struct stat info {};
    int error = 0;
    if (calls_.fstat(fd, &info) != 0) {
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
    if (error != 0) calls_.close(fd);
    return error;
}

LinuxPlatform::LinuxPlatform(SystemCalls& calls) : calls_(calls) {}

LinuxPlatform::~LinuxPlatform() {
    for (const auto& entry : files_) calls_.close(entry.first);
    // The lock file goes while it is still held, so no other run takes a name on its way out.
    if (lockFile_ >= 0 && !lockPath_.empty()) calls_.unlink(lockPath_.c_str());
    if (lockFile_ >= 0) calls_.close(lockFile_);
    if (folderLock_ >= 0) calls_.close(folderLock_);
}

int LinuxPlatform::fail(int errorNumber) {
    lastError_ = errorNumber;
    return -1;
}

LinuxFile* LinuxPlatform::find(Handle h) {
    const auto it = files_.find(h);
    return it == files_.end() ? nullptr : &it->second;
}

Handle LinuxPlatform::openRead(const std::string& path) {
    // Non-blocking, so that a FIFO without a writer cannot hang the open.
    const int fd = calls_.open(systemPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    if (const int error = keepOnlyRegularFile(fd)) return fail(error);
    const int flags = calls_.fcntl(fd, F_GETFL);
    if (flags >= 0) calls_.fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    files_.emplace(fd, LinuxFile(calls_, fd));
    return fd;
}

Handle LinuxPlatform::create(const std::string& path) {
    // Always a new file: nothing of that name is emptied, and no link is followed. It is
    // the owner's alone until it is complete and given the rights it is to have.
    const std::string name = systemPath(path);
    const int fd = calls_.open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        struct stat there {};
        if (error != EEXIST || calls_.lstat(name.c_str(), &there) != 0) return fail(error);
        // Tell what stands there, as an open of it would.
        if (S_ISLNK(there.st_mode)) return fail(ELOOP);
        if (S_ISDIR(there.st_mode)) return fail(EISDIR);
        return fail(S_ISREG(there.st_mode) ? EEXIST : EINVAL);
    }
    if (const int error = keepOnlyRegularFile(fd)) {
        calls_.unlink(name.c_str());  // made by this call, so no one else's
        return fail(error);
    }
    files_.emplace(fd, LinuxFile(calls_, fd));
    return fd;
}

std::int32_t LinuxPlatform::length(Handle h) {
    struct stat info {};
    if (calls_.fstat(h, &info) != 0) return fail(errno);
    // Positions are 32-bit: a file beyond that range has no length here.
    if (info.st_size > INT32_MAX) return fail(EFBIG);
    return static_cast<std::int32_t>(info.st_size);
}

std::int32_t LinuxPlatform::read(Handle h, void* buffer, std::int32_t count) {
    LinuxFile* file = find(h);
    if (!file) return fail(EBADF);
    std::int32_t got = 0;
    if (const int error = file->read(static_cast<char*>(buffer), count, got); error != 0) return fail(error);
    return got;
}

std::int32_t LinuxPlatform::write(Handle h, const void* buffer, std::int32_t count) {
    LinuxFile* file = find(h);
    if (!file) return fail(EBADF);
    std::int32_t written = 0;
    const int error = file->write(static_cast<const char*>(buffer), count, written);
    if (error == 0) return written;
    if (file->failure() != 0) return fail(error);
    // A full disk is told by the short count, not as a failure.
    lastError_ = error;
    return written;
}

std::int32_t LinuxPlatform::seek(Handle h, std::uint32_t position) {
    LinuxFile* file = find(h);
    if (!file) return fail(EBADF);
    file->seek(position);
    return static_cast<std::int32_t>(position);
}

std::int32_t LinuxPlatform::position(Handle h) {
    LinuxFile* file = find(h);
    if (!file) return fail(EBADF);
    std::int64_t at = 0;
    if (const int error = file->position(at); error != 0) return fail(error);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(at));
}

std::int32_t LinuxPlatform::copyRange(Handle from, Handle to, std::int32_t count) {
    LinuxFile* source = find(from);
    LinuxFile* target = find(to);
    if (!source || !target) return fail(EBADF);
    std::int32_t copied = 0;
    if (const int error = target->copyFrom(*source, count, copied); error != 0) return fail(error);
    return copied;
}

int LinuxPlatform::writeOut(Handle h) {
    LinuxFile* file = find(h);
    if (!file) return fail(EBADF);
    const int error = file->writeOut();
    return error == 0 ? 0 : fail(error);
}

int LinuxPlatform::flush(Handle h) {
    LinuxFile* file = find(h);
    if (!file) return fail(EBADF);
    const int error = file->sync();
    return error == 0 ? 0 : fail(error);
}

int LinuxPlatform::close(Handle h) {
    LinuxFile* file = find(h);
    if (!file) return fail(EBADF);
    const int error = file->writeOut();
    files_.erase(h);
    const bool closed = calls_.close(h) == 0;
    if (error != 0) return fail(error);
    return closed ? 0 : fail(errno);
}

int LinuxPlatform::rename(const std::string& oldPath, const std::string& newPath) {
    const std::string from = systemPath(oldPath);
    const std::string to = systemPath(newPath);
    if (calls_.renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(errno);
    // A file system without no-replace renames: a hard link refuses an existing name.
    if (calls_.link(from.c_str(), to.c_str()) != 0) {
        if (!hardLinksRefused(errno)) return fail(errno);
        // Nor hard links (a FUSE FAT volume): the name is checked, then taken. The folder
        // is locked, so no other exchange takes it in between.
        struct stat there {};
        if (calls_.lstat(to.c_str(), &there) == 0) return fail(EEXIST);
        if (errno != ENOENT) return fail(errno);
        if (calls_.rename(from.c_str(), to.c_str()) != 0) return fail(errno);
        return 0;
    }
    if (calls_.unlink(from.c_str()) != 0) {
        const int error = errno;
        calls_.unlink(to.c_str());
        return fail(error);
    }
    return 0;
}

int LinuxPlatform::replace(const std::string& from, const std::string& to) {
    if (calls_.rename(systemPath(from).c_str(), systemPath(to).c_str()) != 0) return fail(errno);
    return 0;
}

int LinuxPlatform::link(const std::string& existing, const std::string& newName) {
    if (calls_.link(systemPath(existing).c_str(), systemPath(newName).c_str()) != 0) return fail(errno);
    return 0;
}

int LinuxPlatform::remove(const std::string& path) {
    if (calls_.unlink(systemPath(path).c_str()) != 0) return fail(errno);
    return 0;
}

PathKind LinuxPlatform::kindOf(const std::string& path) {
    struct stat info {};
    if (calls_.lstat(systemPath(path).c_str(), &info) != 0) {
        if (errno == ENOENT) return PathKind::Missing;
        fail(errno);
        return PathKind::Unknown;
    }
    if (S_ISREG(info.st_mode)) return PathKind::RegularFile;
    if (S_ISLNK(info.st_mode)) return PathKind::SymbolicLink;
    return S_ISDIR(info.st_mode) ? PathKind::Folder : PathKind::Other;
}

// The lock file, locked without waiting: InTheWay where what stands at its name is no
// stale lock, Busy where another run holds it. A file that lost its name between the open
// and the lock (its holder removed it on the way out) is taken again.
FolderLock LinuxPlatform::takeLockFile(const std::string& lockPath, bool makesLockFile) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Read-only: the lock needs no write, so another user's stale lock serves too.
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (makesLockFile ? O_CREAT : 0);
        const int fd = calls_.open(lockPath.c_str(), flags, 0644);
        if (fd < 0) {
            const int error = errno;
            // Free, where the run could make the lock file.
            if (error == ENOENT && !makesLockFile) {
                if (calls_.access(folderOf(lockPath).c_str(), W_OK | X_OK) == 0) return FolderLock::Locked;
                fail(errno);
                return FolderLock::Unavailable;
            }
            if (error == ELOOP || error == EISDIR || error == ENXIO) return FolderLock::InTheWay;
            fail(error);
            return FolderLock::Unavailable;
        }
        struct stat held {};
        if (calls_.fstat(fd, &held) != 0) {
            const int error = errno;
            calls_.close(fd);
            fail(error);
            return FolderLock::Unavailable;
        }
        if (!S_ISREG(held.st_mode) || held.st_nlink != 1 || held.st_size != 0) {
            calls_.close(fd);
            return FolderLock::InTheWay;
        }
        if (calls_.flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            calls_.close(fd);
            if (error == EWOULDBLOCK) return FolderLock::Busy;
            fail(error);
            return FolderLock::Unavailable;
        }
        struct stat named {};
        if (calls_.lstat(lockPath.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            lockFile_ = fd;
            lockPath_ = makesLockFile ? lockPath : std::string();
            return FolderLock::Locked;
        }
        calls_.close(fd);
        if (!makesLockFile) return FolderLock::Locked;  // its holder ended: free
    }
    return FolderLock::Busy;
}

FolderLock LinuxPlatform::lockFolder(const std::string& path, bool makesLockFile) {
    const std::string folder = folderOf(path);
    const std::string lockPath = (folder == "." ? std::string() : folder) + "SERVER$$.LCK";
    const FolderLock file = takeLockFile(lockPath, makesLockFile);
    if (file != FolderLock::Locked) return file;
    // The folder itself too, where this user may read it: older runs lock only the folder.
    const int fd = calls_.open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return FolderLock::Locked;
    // The system lets go of the lock when the process ends, however it ends.
    if (calls_.flock(fd, LOCK_EX | LOCK_NB) == 0) {
        folderLock_ = fd;
        return FolderLock::Locked;
    }
    const int error = errno;
    calls_.close(fd);
    return error == EWOULDBLOCK ? FolderLock::Busy : FolderLock::Locked;
}

FolderLock LinuxPlatform::lockFolderOf(const std::string& path) { return lockFolder(path, true); }

FolderLock LinuxPlatform::probeFolderLockOf(const std::string& path) { return lockFolder(path, false); }

int LinuxPlatform::flushDirectoryOf(const std::string& path) {
    const int fd = calls_.open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return fail(errno);
    const int result = calls_.fsync(fd);
    const int error = errno;
    calls_.close(fd);
    if (result != 0) return fail(error);
    return 0;
}

int LinuxPlatform::sameFile(Handle h, const std::string& path, bool& same) {
    same = false;
    struct stat there {};
    if (calls_.stat(systemPath(path).c_str(), &there) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        return fail(errno);
    }
    struct stat open {};
    if (!find(h)) return fail(EBADF);
    if (calls_.fstat(h, &open) != 0) return fail(errno);
    same = there.st_dev == open.st_dev && there.st_ino == open.st_ino;
    return 0;
}

int LinuxPlatform::copyPermissions(Handle from, Handle to) {
    struct stat info {};
    if (calls_.fstat(from, &info) != 0) return fail(errno);
    // The owner first, then the attributes and ACLs, then the mode: a change of owner or
    // a write clears the set-id bits, which the mode sets last, as far as they are allowed.
    // A user who may not give an owner keeps their own.
    // A file system without owners or modes has nothing to keep only where the new file
    // already shows the old one's: else the new file would not be the old one's equal.
    if (calls_.fchown(to, info.st_uid, info.st_gid) != 0) {
        const int error = errno;
        if (error != EPERM && !notImplemented(error)) return fail(error);
        struct stat made {};
        if (notImplemented(error) && (calls_.fstat(to, &made) != 0 || made.st_uid != info.st_uid || made.st_gid != info.st_gid)) {
            return fail(error);
        }
    }
    if (calls_.copyExtendedAttributes(from, to) != 0) return fail(errno);
    if (calls_.fchmod(to, info.st_mode & 07777) != 0) {
        const int error = errno;
        struct stat made {};
        if (!notImplemented(error) || calls_.fstat(to, &made) != 0 || (made.st_mode & 07777) != (info.st_mode & 07777)) {
            return fail(error);
        }
    }
    return 0;
}

std::string LinuxPlatform::fileNamedBy(const std::string& path) {
    const std::string name = systemPath(path);
    struct stat info {};
    if (calls_.lstat(name.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    char resolved[PATH_MAX];
    if (calls_.realpath(name.c_str(), resolved) == nullptr) return path;
    return resolved;
}

bool LinuxPlatform::nameFits(const std::string& path) {
    // A folder that cannot be asked tells no limit of its own; the step that uses the name will.
    const long asked = calls_.pathconf(folderOf(path).c_str(), _PC_NAME_MAX);
    const std::size_t longestName = asked > 0 ? static_cast<std::size_t>(asked) : SIZE_MAX;
    return fitsNameLimits(systemPath(path), longestPath(), longestName) || refuse(ENAMETOOLONG);
}

int LinuxPlatform::nameCountOf(const std::string& path) {
    struct stat info {};
    if (calls_.lstat(systemPath(path).c_str(), &info) != 0) return fail(errno);
    return info.st_nlink > INT_MAX ? INT_MAX : static_cast<int>(info.st_nlink);
}

bool LinuxPlatform::mayRemove(const std::string& path) {
    const std::string name = systemPath(path);
    struct stat file {};
    struct stat folder {};
    if (calls_.lstat(name.c_str(), &file) != 0 || calls_.stat(folderOf(name).c_str(), &folder) != 0) return true;
    // A sticky folder (/tmp) lets a name go only by the file's owner, the folder's, or root.
    const uid_t user = calls_.effectiveUser();
    if ((folder.st_mode & S_ISVTX) != 0 && user != 0 && file.st_uid != user && folder.st_uid != user) return refuse(EPERM);
    return true;
}

bool LinuxPlatform::mayReplace(const std::string& path) {
    const std::string name = systemPath(path);
    struct statvfs mounted {};
    if (calls_.statvfs(name.c_str(), &mounted) == 0 && (mounted.f_flag & ST_RDONLY) != 0) return refuse(EROFS);
    if (!mayRemove(path)) return false;
    const int fd = calls_.open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return true;  // the steps that use the file tell
    int flags = 0;
    const bool told = calls_.fileFlags(fd, &flags) == 0;
    calls_.close(fd);
    // An immutable file keeps its name; an append-only one cannot be renamed over.
    if (told && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) return refuse(EPERM);
    return true;
}

bool LinuxPlatform::mayCreateIn(const std::string& path) {
    return calls_.access(folderOf(path).c_str(), W_OK | X_OK) == 0 || refuse(errno);
}

}  // namespace kedro

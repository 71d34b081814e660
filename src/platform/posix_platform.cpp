/*
 * Carries out file calls, console output and key input with POSIX calls. An open gives back the
 * system's own descriptor as the handle and files a PosixFile under it in files_; read, write,
 * seek, position, flush and close look it up there and let it do the work. Failures pass through
 * fail(), which keeps the error number for lastError(). Output gathers in pendingOutput_ until
 * flushOutput(), and keys come from the terminal helpers or, for a file or pipe, byte by byte.
 */
#include "platform/posix_platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/paths.h"
#include "platform/terminal_keys.h"

namespace kedro {

namespace {

constexpr std::size_t kOutputBlock = 4096;
// Writes all of `size` bytes unless the system refuses; gives the count written and
// leaves errno set when it stops short.
std::size_t writeFully(int fd, const char* data, std::size_t size) {
    // One write may take only part: if 1000 of 4096 bytes go out, the next call starts at offset
    // 1000 with 3096 left.
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Without this, a write that takes nothing and reports no error would loop forever.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Keeps `fd` only when it is a regular file: gives 0, or the reason it was closed.
int keepOnlyRegularFile(int fd) {
    struct stat info {};
    int error = 0;
    if (::fstat(fd, &info) != 0) {
        // Saved at once, since the close below may change errno.
        error = errno;
    } else if (!S_ISREG(info.st_mode)) {
        // A read-only open of a folder succeeds on POSIX, so it has to be turned away here, with
        // an error that names the cause.
        error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
    if (error != 0) ::close(fd);
    return error;
}

// Undoes the O_NONBLOCK that was needed only for the open, keeping the other status flags. If the
// flags cannot be read, the descriptor stays as it is.
void readAndWriteBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

}  // namespace

PosixPlatform::PosixPlatform()
    : outputIsTerminal_(::isatty(STDOUT_FILENO) == 1), inputIsTerminal_(::isatty(STDIN_FILENO) == 1) {}

// Puts the terminal back if keys were still begun, then sends out text that waited for a full
// block.
PosixPlatform::~PosixPlatform() {
    endKeys();
    flushOutput();
}

// The -1 equals kNoHandle, so the same return serves calls that give a handle, a count or a
// status. A later success does not reset the number.
int PosixPlatform::fail(int errorNumber) {
    lastError_ = errorNumber;
    return -1;
}

// The pointer goes into the map and holds until close() erases that entry; other opens and closes
// do not move it.
PosixFile* PosixPlatform::find(Handle h) {
    const auto it = files_.find(h);
    return it == files_.end() ? nullptr : &it->second;
}

Handle PosixPlatform::openRead(const std::string& path) {
    // Non-blocking, so that a FIFO without a writer cannot hang the open.
    const int fd = ::open(systemPath(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    if (const int error = keepOnlyRegularFile(fd)) return fail(error);
    readAndWriteBlocking(fd);
    files_.emplace(fd, PosixFile(fd));
    return fd;
}

Handle PosixPlatform::create(const std::string& path) {
    // Never through a symbolic link, never anything but a regular file; it is emptied
    // only once it is known to be one.
    const int fd = ::open(systemPath(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return fail(errno);
    if (const int error = keepOnlyRegularFile(fd)) return fail(error);
    if (::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(error);
    }
    readAndWriteBlocking(fd);
    files_.emplace(fd, PosixFile(fd));
    return fd;
}

std::int32_t PosixPlatform::length(Handle h) {
    struct stat info {};
    if (::fstat(h, &info) != 0) return fail(errno);
    // Positions are 32-bit: a file beyond that range has no length here.
    if (info.st_size > INT32_MAX) return fail(EFBIG);
    return static_cast<std::int32_t>(info.st_size);
}

std::int32_t PosixPlatform::read(Handle h, void* buffer, std::int32_t count) {
    PosixFile* file = find(h);
    if (!file) return fail(EBADF);
    int error = 0;
    const std::int32_t n = file->read(static_cast<char*>(buffer), count, error);
    return n < 0 ? fail(error) : n;
}

std::int32_t PosixPlatform::write(Handle h, const void* buffer, std::int32_t count) {
    PosixFile* file = find(h);
    if (!file) return fail(EBADF);
    int error = 0;
    const std::int32_t n = file->write(static_cast<const char*>(buffer), count, error);
    if (n < 0) return fail(error);
    // A full disk is told by the short count, not as a failure.
    if (n < count) lastError_ = error;
    return n;
}

std::int32_t PosixPlatform::seek(Handle h, std::uint32_t position) {
    PosixFile* file = find(h);
    if (!file) return fail(EBADF);
    file->seek(position);
    return static_cast<std::int32_t>(position);
}

std::int32_t PosixPlatform::position(Handle h) {
    PosixFile* file = find(h);
    if (!file) return fail(EBADF);
    int error = 0;
    const std::int64_t position = file->position(error);
    if (position < 0) return fail(error);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(position));
}

int PosixPlatform::flush(Handle h) {
    PosixFile* file = find(h);
    if (!file) return fail(EBADF);
    int error = 0;
    return file->sync(error) == 0 ? 0 : fail(error);
}

void PosixPlatform::close(Handle h) {
    PosixFile* file = find(h);
    if (!file) {
        fail(EBADF);
        return;
    }
    int error = 0;
    if (file->writeOut(error) < 1) fail(error);
    // Erased before the descriptor is closed: the system may hand the same number to the next
    // open, whose emplace would not replace an entry still standing.
    files_.erase(h);
    if (::close(h) != 0) fail(errno);
}

int PosixPlatform::rename(const std::string& oldPath, const std::string& newPath) {
    const std::string from = systemPath(oldPath);
    const std::string to = systemPath(newPath);
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only errors that can mean the flag is not supported lead to the fallback; others, such as
    // EEXIST for a taken name, go to the caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(errno);
    // A file system without no-replace renames: a hard link refuses an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return fail(errno);
    // Until this succeeds the file has both names. If it fails, the new name is taken back, so the
    // file keeps its old one.
    if (::unlink(from.c_str()) != 0) {
        const int error = errno;
        ::unlink(to.c_str());
        return fail(error);
    }
    return 0;
}

int PosixPlatform::remove(const std::string& path) {
    if (::unlink(systemPath(path).c_str()) != 0) return fail(errno);
    return 0;
}

int PosixPlatform::flushDirectoryOf(const std::string& path) {
    const PathParts parts = splitPath(path);
    std::string directory = parts.drive;
    directory.append(parts.directory);
    // A bare "a.txt" has no folder part, so the current folder is synced; "data\a.txt" gives
    // "data\", opened as "data/".
    if (directory.empty()) directory.push_back('.');
    const int fd = ::open(systemPath(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    const int result = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (result != 0) return fail(error);
    return 0;
}

// Gives 1 for the same file, 0 for another or for a name where nothing stands, -1 on failure.
// Device and inode are compared together, since an inode number is unique only within its file
// system. stat follows a symbolic link, so a link to the open file counts as the same.
int PosixPlatform::isSameFile(Handle h, const std::string& path) {
    struct stat there {};
    if (::stat(systemPath(path).c_str(), &there) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        return fail(errno);
    }
    struct stat open {};
    if (!find(h)) return fail(EBADF);
    if (::fstat(h, &open) != 0) return fail(errno);
    return (there.st_dev == open.st_dev && there.st_ino == open.st_ino) ? 1 : 0;
}

int PosixPlatform::copyPermissions(Handle from, Handle to) {
    struct stat info {};
    if (::fstat(from, &info) != 0) return fail(errno);
    // The mask drops the file type bits: mode 0100644 is set as 0644.
    if (::fchmod(to, info.st_mode & 07777) != 0) return fail(errno);
    return 0;
}

void PosixPlatform::writeText(std::string_view text) {
    pendingOutput_.append(text);
    // A terminal shows each text at once. Elsewhere texts of 100 bytes gather until the 41st
    // brings them to 4100, and all of them go out together.
    if (outputIsTerminal_ || pendingOutput_.size() >= kOutputBlock) flushOutput();
}

void PosixPlatform::flushOutput() {
    if (pendingOutput_.empty()) return;
    writeFully(STDOUT_FILENO, pendingOutput_.data(), pendingOutput_.size());
    pendingOutput_.clear();
}

void PosixPlatform::beginKeys() {
    if (inputIsTerminal_) keysBegun_ = beginTerminalKeys(STDIN_FILENO);
}

Key PosixPlatform::readKey() {
    if (inputIsTerminal_) return readTerminalKey(STDIN_FILENO);
    // A file or a pipe: each byte is a key.
    unsigned char byte = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n == 1) return Key{Key::Kind::Char, byte};
        if (n < 0 && errno == EINTR) continue;
        // End of input and a read error both end the keys, so a caller waiting for an answer
        // cannot loop on them.
        return Key{Key::Kind::End, 0};
    }
}

void PosixPlatform::endKeys() {
    if (keysBegun_) endTerminalKeys(STDIN_FILENO);
    // Cleared so that a second call, such as the destructor's, does not restore the terminal
    // twice.
    keysBegun_ = false;
}

}  // namespace kedro

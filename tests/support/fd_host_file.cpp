/*
 * Gives positioned reads and writes on an existing file through one descriptor, each operation
 * returning 0 or the errno of the call that failed.
 */
#include "support/fd_host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace kedro::testing {

FdHostFile::FdHostFile(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    // A failed open fails the test but leaves the object in place with fd_ at -1, and later calls
    // then return EBADF.
    EXPECT_GE(fd_, 0) << path;
}

FdHostFile::~FdHostFile() {
    if (fd_ >= 0) ::close(fd_);
}

int FdHostFile::readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) {
    got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + got, count - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // The end of the file is no error: the result is 0 and `got` is less than `count`.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

int FdHostFile::writeAt(std::uint64_t offset, const void* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pwrite(fd_, static_cast<const char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Without this a write that makes no progress would repeat for ever.
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int FdHostFile::flush() { return ::fsync(fd_) == 0 ? 0 : errno; }

int FdHostFile::length(std::uint64_t& bytes) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return errno;
    bytes = static_cast<std::uint64_t>(info.st_size);
    return 0;
}

// A length beyond the present end makes the file longer, with zeros.
int FdHostFile::cutTo(std::uint64_t bytes) { return ::ftruncate(fd_, static_cast<off_t>(bytes)) == 0 ? 0 : errno; }

}  // namespace kedro::testing

/*
 * Moves whole sectors between memory and a disk held in a file, through the calls in calls_, and
 * returns 0 or an errno value.
 */
#include "support/raw_block_device.h"

#include <cerrno>

namespace kedro {

bool RawBlockDevice::inRange(std::uint64_t offset, std::size_t count) const {
    // The subtraction is reached only when offset <= size_, so it cannot wrap, as offset + count
    // could.
    return offset % kSectorSize == 0 && count % kSectorSize == 0 && offset <= size_ && count <= size_ - offset;
}

int RawBlockDevice::read(std::uint64_t offset, void* buffer, std::size_t count) {
    if (!inRange(offset, count)) return EINVAL;
    auto* bytes = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // A call may move fewer bytes than asked; the next one goes on from done.
        const ssize_t n = calls_.pread(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;  // the file ends before the disk it holds
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int RawBlockDevice::write(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (!inRange(offset, count)) return EINVAL;
    const auto* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = calls_.pwrite(fd_, bytes + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int RawBlockDevice::flush() { return calls_.fsync(fd_) == 0 ? 0 : errno; }

}  // namespace kedro

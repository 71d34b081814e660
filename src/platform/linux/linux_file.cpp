#include "platform/linux/linux_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kedro {

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kSmallBlock = 512;
constexpr std::size_t kWholeChunk = 4096;

// Writes `size` bytes at `at` unless the system refuses: 0, or the reason it stopped short,
// with the count written in `done` either way.
int writeFullyAt(SystemCalls& calls, int fd, const char* data, std::size_t size, off_t at, std::size_t& done) {
    done = 0;
    while (done < size) {
        const ssize_t n = calls.pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno != 0 ? errno : EIO;
        if (n == 0) return ENOSPC;  // a write that takes nothing has found the disk full
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// A pread that EINTR does not cut off: the count, or -1 with errno set.
ssize_t readAt(SystemCalls& calls, int fd, char* data, std::size_t size, off_t at) {
    ssize_t n;
    do {
        n = calls.pread(fd, data, size, at);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

int LinuxFile::read(char* data, std::int32_t count, std::int32_t& got) {
    // What was written goes to the file before the file is read; should it fail, the read
    // still reads, and the failure waits for the next write.
    if (const int error = writeOutGathered(); error != 0) writeFailure_ = error;
    const bool inBlock = position_ >= aheadStart_ && position_ < aheadStart_ + static_cast<off_t>(aheadSize_);
    // A large read gains nothing from the block: it goes straight into the caller's bytes.
    if (!inBlock && static_cast<std::size_t>(count) >= kBlock && dirtyTo_ == dirtyFrom_) {
        const ssize_t n = readAt(*calls_, fd_, data, static_cast<std::size_t>(count), position_);
        if (n < 0) return errno;
        position_ += n;
        got = static_cast<std::int32_t>(n);
        return 0;
    }
    std::int32_t done = 0;
    while (done < count) {
        const bool inside = position_ >= aheadStart_ && position_ < aheadStart_ + static_cast<off_t>(aheadSize_);
        if (!inside) {
            writeBackBlock();
            // A few bytes far from the block (a walk that jumps) take a small block.
            const bool near = position_ >= aheadStart_ && position_ < aheadStart_ + static_cast<off_t>(2 * kBlock);
            ahead_.resize(count < 512 && !near ? kSmallBlock : kBlock);
            const ssize_t n = readAt(*calls_, fd_, ahead_.data(), ahead_.size(), position_);
            if (n < 0) {
                const int error = errno;
                aheadSize_ = 0;
                return error;
            }
            aheadStart_ = position_;
            aheadSize_ = static_cast<std::size_t>(n);
            if (n == 0) break;
        }
        const auto offset = static_cast<std::size_t>(position_ - aheadStart_);
        const std::size_t n = std::min(aheadSize_ - offset, static_cast<std::size_t>(count - done));
        std::memcpy(data + done, ahead_.data() + offset, n);
        done += static_cast<std::int32_t>(n);
        position_ += static_cast<off_t>(n);
    }
    got = done;
    return 0;
}

void LinuxFile::updateReadAhead(const char* data, std::size_t size, off_t at) {
    // What was read ahead must show what is written over it.
    const off_t from = std::max(at, aheadStart_);
    const off_t to = std::min(at + static_cast<off_t>(size), aheadStart_ + static_cast<off_t>(aheadSize_));
    if (from < to) {
        std::memcpy(ahead_.data() + (from - aheadStart_), data + (from - at), static_cast<std::size_t>(to - from));
    }
}

int LinuxFile::write(const char* data, std::int32_t count, std::int32_t& written) {
    written = 0;
    if (writeFailure_ != 0) return writeFailure_;
    const auto size = static_cast<std::size_t>(count);
    const bool insideBlock =
        position_ >= aheadStart_ && position_ + static_cast<off_t>(size) <= aheadStart_ + static_cast<off_t>(aheadSize_);
    if (insideBlock && size < kWholeChunk && gathered_.empty()) {
        const auto offset = static_cast<std::size_t>(position_ - aheadStart_);
        std::memcpy(ahead_.data() + offset, data, size);
        if (dirtyTo_ == dirtyFrom_) {
            dirtyFrom_ = offset;
            dirtyTo_ = offset + size;
        } else {
            dirtyFrom_ = std::min(dirtyFrom_, offset);
            dirtyTo_ = std::max(dirtyTo_, offset + size);
        }
        position_ += static_cast<off_t>(size);
        written = count;
        return 0;
    }
    if (const int error = writeBackBlock(); error != 0) return error;
    if (size >= kBlock) {
        if (const int error = writeOutGathered(); error != 0) return error;
        return writeLargeBlock(data, size, written);
    }
    // Only bytes that follow one another are gathered.
    if (!gathered_.empty() && gatheredStart_ + static_cast<off_t>(gathered_.size()) != position_) {
        if (const int error = writeOutGathered(); error != 0) return error;
    }
    updateReadAhead(data, size, position_);
    if (gathered_.empty()) gatheredStart_ = position_;
    const std::size_t before = gathered_.size();
    gathered_.insert(gathered_.end(), data, data + size);
    position_ += static_cast<off_t>(size);
    written = count;
    // Whole chunks wait for more; anything shorter ends a run of writes and goes out now,
    // so a short count belongs to the write that caused it.
    if (size == kWholeChunk && gathered_.size() < kBlock) return 0;
    const off_t start = gatheredStart_;
    const int error = writeOutGathered();
    if (error == 0) return 0;
    written = 0;
    if (writeFailure_ != 0) return error;
    // The disk is full: this call tells how much of its own bytes reached the file.
    const auto done = static_cast<std::size_t>(position_ - start);
    written = static_cast<std::int32_t>(done > before ? done - before : 0);
    return error;
}

int LinuxFile::writeLargeBlock(const char* data, std::size_t size, std::int32_t& written) {
    updateReadAhead(data, size, position_);
    std::size_t done = 0;
    const int error = writeFullyAt(*calls_, fd_, data, size, position_, done);
    position_ += static_cast<off_t>(done);
    written = static_cast<std::int32_t>(done);
    if (error == 0 || isDiskFull(error)) return error;
    writeFailure_ = error;
    written = 0;
    return error;
}

int LinuxFile::copyFrom(LinuxFile& source, std::int32_t count, std::int32_t& copied) {
    if (const int error = writeOut(); error != 0) return error;
    off_t from = source.position_;
    off_t to = position_;
    ssize_t n;
    do {
        n = calls_->copyFileRange(source.fd_, &from, fd_, &to, static_cast<std::size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    // What was read ahead of this file no longer shows what is there.
    if (n > 0 && position_ < aheadStart_ + static_cast<off_t>(aheadSize_) && position_ + n > aheadStart_) aheadSize_ = 0;
    source.position_ += n;
    position_ += n;
    copied = static_cast<std::int32_t>(n);
    return 0;
}

int LinuxFile::writeOut() {
    if (const int error = writeBackBlock(); error != 0) return error;
    return writeOutGathered();
}

int LinuxFile::writeBackBlock() {
    if (writeFailure_ != 0) return writeFailure_;
    if (dirtyTo_ == dirtyFrom_) return 0;
    const std::size_t size = dirtyTo_ - dirtyFrom_;
    const off_t at = aheadStart_ + static_cast<off_t>(dirtyFrom_);
    std::size_t done = 0;
    const int error = writeFullyAt(*calls_, fd_, ahead_.data() + dirtyFrom_, size, at, done);
    dirtyFrom_ = dirtyTo_ = 0;
    // Bytes written over the block are lost whatever the reason: the file has failed.
    if (error != 0) writeFailure_ = error;
    return error;
}

int LinuxFile::writeOutGathered() {
    if (writeFailure_ != 0) return writeFailure_;
    if (gathered_.empty()) return 0;
    const off_t start = gatheredStart_;
    std::size_t done = 0;
    const int error = writeFullyAt(*calls_, fd_, gathered_.data(), gathered_.size(), start, done);
    gathered_.clear();
    if (error == 0) return 0;
    position_ = start + static_cast<off_t>(done);
    if (!isDiskFull(error)) writeFailure_ = error;
    return error;
}

int LinuxFile::position(std::int64_t& at) {
    // A full disk drops what did not fit: the position is where the written bytes end.
    if (const int error = writeOut(); error != 0 && writeFailure_ != 0) return error;
    at = position_;
    return 0;
}

int LinuxFile::sync() {
    if (const int error = writeOut(); error != 0) return error;
    return calls_->fsync(fd_) == 0 ? 0 : errno;
}

}  // namespace kedro

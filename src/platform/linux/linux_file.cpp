#include "platform/linux/linux_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kedro {

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kSmallBlock = 512;
constexpr std::size_t kWholeChunk = 4096;

bool isDiskFull(int error) { return error == ENOSPC || error == EDQUOT; }

// Writes `size` bytes at `at` unless the system refuses; gives the count written, and the
// reason in `error` when it stops short.
std::size_t writeFullyAt(SystemCalls& calls, int fd, const char* data, std::size_t size, off_t at, int& error) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = calls.pwrite(fd, data + done, size - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

}  // namespace

int LinuxFile::failed(int& error) const {
    if (writeFailure_ == 0) return 0;
    error = writeFailure_;
    return -1;
}

std::int32_t LinuxFile::read(char* data, std::int32_t count, int& error) {
    // What was written goes to the file before the file is read; should it fail, the read
    // still reads, and the failure waits for the next write.
    int ignored = 0;
    if (writeOutGathered(ignored) == 0) writeFailure_ = ignored;
    const bool inBlock = position_ >= aheadStart_ && position_ < aheadStart_ + static_cast<off_t>(aheadSize_);
    // A large read gains nothing from the block: it goes straight into the caller's bytes.
    if (!inBlock && static_cast<std::size_t>(count) >= kBlock && dirtyTo_ == dirtyFrom_) {
        ssize_t n;
        do {
            n = calls_->pread(fd_, data, static_cast<std::size_t>(count), position_);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            error = errno;
            return -1;
        }
        position_ += n;
        return static_cast<std::int32_t>(n);
    }
    std::int32_t done = 0;
    while (done < count) {
        const bool inside = position_ >= aheadStart_ && position_ < aheadStart_ + static_cast<off_t>(aheadSize_);
        if (!inside) {
            writeBackBlock(ignored);
            // A few bytes far from the block (a walk that jumps) take a small block.
            const bool near = position_ >= aheadStart_ && position_ < aheadStart_ + static_cast<off_t>(2 * kBlock);
            ahead_.resize(count < 512 && !near ? kSmallBlock : kBlock);
            ssize_t n;
            do {
                n = calls_->pread(fd_, ahead_.data(), ahead_.size(), position_);
            } while (n < 0 && errno == EINTR);
            if (n < 0) {
                error = errno;
                aheadSize_ = 0;
                return -1;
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
    return done;
}

void LinuxFile::updateReadAhead(const char* data, std::size_t size, off_t at) {
    // What was read ahead must show what is written over it.
    const off_t from = std::max(at, aheadStart_);
    const off_t to = std::min(at + static_cast<off_t>(size), aheadStart_ + static_cast<off_t>(aheadSize_));
    if (from < to) {
        std::memcpy(ahead_.data() + (from - aheadStart_), data + (from - at), static_cast<std::size_t>(to - from));
    }
}

std::int32_t LinuxFile::write(const char* data, std::int32_t count, int& error) {
    if (failed(error) < 0) return -1;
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
        return count;
    }
    if (writeBackBlock(error) < 0) return -1;
    if (size >= kBlock) {
        const int out = writeOutGathered(error);
        if (out < 0) return -1;
        if (out == 0) return 0;
        return writeLargeBlock(data, size, error);
    }
    // Only bytes that follow one another are gathered.
    if (!gathered_.empty() && gatheredStart_ + static_cast<off_t>(gathered_.size()) != position_) {
        const int out = writeOutGathered(error);
        if (out < 0) return -1;
        if (out == 0) return 0;
    }
    updateReadAhead(data, size, position_);
    if (gathered_.empty()) gatheredStart_ = position_;
    const std::size_t before = gathered_.size();
    gathered_.insert(gathered_.end(), data, data + size);
    position_ += static_cast<off_t>(size);
    // Whole chunks wait for more; anything shorter ends a run of writes and goes out now,
    // so a short count belongs to the write that caused it.
    if (size == kWholeChunk && gathered_.size() < kBlock) return count;
    const off_t start = gatheredStart_;
    const int out = writeOutGathered(error);
    if (out == 1) return count;
    if (out < 0) return -1;
    // The disk is full: this call reports how much of its own bytes reached the file.
    const auto done = static_cast<std::size_t>(position_ - start);
    return static_cast<std::int32_t>(done > before ? done - before : 0);
}

std::int32_t LinuxFile::writeLargeBlock(const char* data, std::size_t size, int& error) {
    updateReadAhead(data, size, position_);
    const std::size_t done = writeFullyAt(*calls_, fd_, data, size, position_, error);
    position_ += static_cast<off_t>(done);
    if (done == size || isDiskFull(error)) return static_cast<std::int32_t>(done);
    writeFailure_ = error;
    return -1;
}

std::int32_t LinuxFile::copyFrom(LinuxFile& source, std::int32_t count, int& error) {
    if (writeOut(error) < 1) {
        if (error == 0) error = ENOSPC;
        return -1;
    }
    off_t from = source.position_;
    off_t to = position_;
    ssize_t n;
    do {
        n = calls_->copyFileRange(source.fd_, &from, fd_, &to, static_cast<std::size_t>(count));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno;
        return -1;
    }
    // What was read ahead of this file no longer shows what is there.
    if (n > 0 && position_ < aheadStart_ + static_cast<off_t>(aheadSize_) && position_ + n > aheadStart_) aheadSize_ = 0;
    source.position_ += n;
    position_ += n;
    return static_cast<std::int32_t>(n);
}

int LinuxFile::writeOut(int& error) {
    if (writeBackBlock(error) < 0) return -1;
    return writeOutGathered(error);
}

int LinuxFile::writeBackBlock(int& error) {
    if (failed(error) < 0) return -1;
    if (dirtyTo_ == dirtyFrom_) return 1;
    const std::size_t size = dirtyTo_ - dirtyFrom_;
    const off_t at = aheadStart_ + static_cast<off_t>(dirtyFrom_);
    const std::size_t done = writeFullyAt(*calls_, fd_, ahead_.data() + dirtyFrom_, size, at, error);
    dirtyFrom_ = dirtyTo_ = 0;
    if (done == size) return 1;
    // Bytes written over the block are lost whatever the reason: the file has failed.
    writeFailure_ = error;
    return -1;
}

int LinuxFile::writeOutGathered(int& error) {
    if (failed(error) < 0) return -1;
    if (gathered_.empty()) return 1;
    const off_t start = gatheredStart_;
    const std::size_t done = writeFullyAt(*calls_, fd_, gathered_.data(), gathered_.size(), start, error);
    const bool whole = done == gathered_.size();
    gathered_.clear();
    if (whole) return 1;
    position_ = start + static_cast<off_t>(done);
    if (isDiskFull(error)) return 0;
    writeFailure_ = error;
    return -1;
}

std::int64_t LinuxFile::position(int& error) {
    if (writeOut(error) < 0) return -1;
    return position_;
}

int LinuxFile::sync(int& error) {
    if (writeOut(error) < 1) return -1;
    if (calls_->fsync(fd_) != 0) {
        error = errno;
        return -1;
    }
    return 0;
}

}  // namespace kedro

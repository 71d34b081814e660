// A disk held in memory behind the block-device seam, whose reads, writes and flushes can
// each be made to fail: the n-th call of all of them, counted from 1.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/disk_image/block_device.h"

namespace kedro::testing {

class MemoryBlockDevice final : public BlockDevice {
public:
    explicit MemoryBlockDevice(std::string bytes) : bytes_(std::move(bytes)) {}

    std::uint64_t size() const override { return bytes_.size(); }
    int read(std::uint64_t offset, void* buffer, std::size_t count) override {
        if (const int error = allowed(offset, count); error != 0) return error;
        std::memcpy(buffer, bytes_.data() + offset, count);
        return 0;
    }
    int write(std::uint64_t offset, const void* buffer, std::size_t count) override {
        if (const int error = allowed(offset, count); error != 0) return error;
        std::memcpy(bytes_.data() + offset, buffer, count);
        return 0;
    }
    int flush() override { return allowed(0, 0); }

    // The n-th call fails; with `andEveryLater`, every call from it on, as after a kill.
    void failCall(std::size_t n, bool andEveryLater = false) {
        failAt_ = n;
        stopped_ = andEveryLater;
    }
    std::size_t callCount() const { return calls_; }
    const std::string& bytes() const { return bytes_; }

private:
    // 0 where the call may go on, else the error it fails with.
    int allowed(std::uint64_t offset, std::size_t count) {
        ++calls_;
        if (calls_ == failAt_ || (stopped_ && failAt_ != 0 && calls_ > failAt_)) return EIO;
        if (offset % kSectorSize != 0 || count % kSectorSize != 0 || offset + count > bytes_.size()) return EINVAL;
        return 0;
    }

    std::string bytes_;
    std::size_t calls_ = 0, failAt_ = 0;
    bool stopped_ = false;
};

}  // namespace kedro::testing

// A raw disk image (or the data part of a fixed VHD) read and written in place.
#pragma once

#include "platform/disk_image/block_device.h"
#include "platform/linux/system_calls.h"

namespace kedro {

class RawBlockDevice final : public BlockDevice {
public:
    // The first `size` bytes of the file open as `fd` (not owned).
    RawBlockDevice(int fd, std::uint64_t size, SystemCalls& calls = realSystemCalls()) : fd_(fd), size_(size), calls_(calls) {}

    std::uint64_t size() const override { return size_; }
    int read(std::uint64_t offset, void* buffer, std::size_t count) override;
    int write(std::uint64_t offset, const void* buffer, std::size_t count) override;
    int flush() override;

private:
    bool inRange(std::uint64_t offset, std::size_t count) const;

    int fd_;
    std::uint64_t size_;
    SystemCalls& calls_;
};

}  // namespace kedro

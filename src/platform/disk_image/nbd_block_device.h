// A disk image in a format that QEMU writes (qcow2, VMDK, VDI, dynamic VHD, VHDX, QED,
// Parallels), read and written in place through a qemu-nbd of its own, which libnbd starts
// on a private socket and which ends when the connection closes. The caller holds the
// image's lock: qemu-nbd is told to take none.
#pragma once

#include <memory>
#include <string>

#include "platform/disk_image/block_device.h"

struct nbd_handle;

namespace kedro {

class NbdBlockDevice final : public BlockDevice {
public:
    // Serves `imagePath` with QEMU's block `driver` through the program `server` (qemu-nbd);
    // null, with `errorNumber` set, when it cannot be had. libnbd must be loaded.
    static std::unique_ptr<NbdBlockDevice> open(const std::string& server, const std::string& imagePath,
                                                const std::string& driver, bool readOnly, int& errorNumber);
    ~NbdBlockDevice() override;
    NbdBlockDevice(const NbdBlockDevice&) = delete;
    NbdBlockDevice& operator=(const NbdBlockDevice&) = delete;

    std::uint64_t size() const override { return size_; }
    int read(std::uint64_t offset, void* buffer, std::size_t count) override;
    int write(std::uint64_t offset, const void* buffer, std::size_t count) override;
    int flush() override;
    int lastError() const override { return lastError_; }

private:
    NbdBlockDevice(nbd_handle* handle, std::uint64_t size) : handle_(handle), size_(size) {}
    int fail();
    bool inRange(std::uint64_t offset, std::size_t count) const;

    nbd_handle* handle_;
    std::uint64_t size_;
    int lastError_ = 0;
};

// The value of QEMU's --image-opts for `imagePath` read with `driver`, the image's own
// locking off; a comma in the path is doubled, as QEMU's option syntax escapes it.
std::string qemuImageOptions(const std::string& imagePath, const std::string& driver);

// The program `name` in a folder of the PATH; empty when there is none.
std::string programOnPath(const std::string& name);

}  // namespace kedro

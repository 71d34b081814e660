// A disk image in a format that QEMU writes (qcow2, VMDK, VDI, dynamic VHD, VHDX, QED,
// Parallels), read and written in place through a qemu-nbd of its own. This process starts
// qemu-nbd itself, bound to it for life (helper_process.h), and hands it a listening socket
// by systemd's socket activation, to which the connection libnbd then speaks over was made
// beforehand: the socket's name lives only between the two, in a folder of this user's
// alone, so no other program ever reaches it. qemu-nbd ends when the connection closes,
// and the device waits for it. The caller holds the image's lock: qemu-nbd is told to take none.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/disk_image/block_device.h"
#include "platform/linux/system_calls.h"

struct nbd_handle;

namespace kedro {

class NbdBlockDevice final : public BlockDevice {
public:
    // Serves `imagePath` with QEMU's block `driver` through the program `server` (qemu-nbd):
    // 0 with `device`, or the error number (EIO where qemu-nbd could not open the image).
    // libnbd must be loaded.
    static int open(SystemCalls& calls, const std::string& server, const std::string& imagePath, const std::string& driver,
                    bool readOnly, std::unique_ptr<NbdBlockDevice>& device);
    // Closes the connection and waits until qemu-nbd has ended, its writes in the image.
    ~NbdBlockDevice() override;
    NbdBlockDevice(const NbdBlockDevice&) = delete;
    NbdBlockDevice& operator=(const NbdBlockDevice&) = delete;

    std::uint64_t size() const override { return size_; }
    int read(std::uint64_t offset, void* buffer, std::size_t count) override;
    int write(std::uint64_t offset, const void* buffer, std::size_t count) override;
    int flush() override;
    pid_t server() const { return server_; }  // qemu-nbd's process

private:
    NbdBlockDevice(SystemCalls& calls, nbd_handle* handle, pid_t server, std::uint64_t size)
        : calls_(calls), handle_(handle), server_(server), size_(size) {}
    int fail();  // libnbd's error number for the call that failed; EIO where it gives none
    bool inRange(std::uint64_t offset, std::size_t count) const;

    SystemCalls& calls_;
    nbd_handle* handle_;
    pid_t server_;
    std::uint64_t size_;
};

// The value of QEMU's --image-opts for `imagePath` read with `driver`, the image's own
// locking off; a comma in the path is doubled, as QEMU's option syntax escapes it.
std::string qemuImageOptions(const std::string& imagePath, const std::string& driver);

}  // namespace kedro

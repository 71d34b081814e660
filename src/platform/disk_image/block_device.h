// The disk inside an image file, as sectors: the one seam below the FAT layer, the journal
// and the commit. Raw, VHD and VDI images are read in this process (format_device.h);
// every other format through qemu-nbd. Offsets and counts are whole 512-byte sectors, since
// NBD refuses unaligned requests for several formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kedro {

class BlockDevice {
public:
    static constexpr std::uint64_t kSectorSize = 512;

    virtual ~BlockDevice() = default;
    // The virtual disk's size in bytes, a multiple of the sector size; formats that grow on
    // their first write keep it.
    virtual std::uint64_t size() const = 0;
    // Each gives 0 or an error number (errno's); a read or write is done whole or fails.
    virtual int read(std::uint64_t offset, void* buffer, std::size_t count) = 0;
    virtual int write(std::uint64_t offset, const void* buffer, std::size_t count) = 0;
    virtual int flush() = 0;  // what was written, to stable storage
};

}  // namespace kedro

// The FAT volumes of a disk image and the drive letters DOS gives them, as libblkid finds
// the partition table and the file systems: C: the first primary FAT partition in table
// order, then D:, E: ... the logical FAT drives of the extended partition in order, then
// the other primary FAT partitions. An image with no partition table is one volume, both
// A: and C: (a floppy's boot sector ends in 55 AA too, and is not read as a table).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kedro {

struct FatDrive {
    char letter = 'C';
    std::uint64_t firstSector = 0;  // of 512 bytes, from the start of the image
    std::uint64_t sectors = 0;
    std::string fatType;            // "FAT12", "FAT16" or "FAT32"
    std::uint64_t offset() const { return firstSector * 512; }
};

struct DiskLayout {
    std::vector<FatDrive> drives;  // none: the image holds no FAT volume
    std::string error;             // why the image could not be read (an error text); empty when it could
};

// A partition as the table lists it (the extended container left out).
struct Partition {
    std::uint64_t start = 0, size = 0;  // in sectors of 512 bytes
    bool logical = false;
    std::string fatType;  // empty when it holds no FAT file system
};

// The drives DOS makes of the partitions of one disk, in table order.
std::vector<FatDrive> drivesOf(const std::vector<Partition>& partitions);

// The layout of the first `dataLength` bytes of the image open as `fd`.
DiskLayout diskLayoutOf(int fd, std::uint64_t dataLength);

}  // namespace kedro

// The FAT volumes of a disk image and the drive letters DOS gives them, as libblkid finds
// the partition table and the file systems. DOS reads only an MBR table and gives letters
// only to partitions of its own types (0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E) that hold FAT,
// logical ones only inside extended partitions of type 0x05 or 0x0F: C: the first such
// primary partition in table order, then D:, E: ... the logical drives in order, then the
// other primary ones. Hidden types (0x11, 0x16 ...), 0x83 and the rest get none. An image
// with no partition table is one volume, both A: and C: (a floppy's boot sector ends in
// 55 AA too, and is not read as a table). A GPT disk DOS cannot read at all.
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
    unsigned partition = 0;         // its number in the table; 0 with no table
    std::uint64_t offset() const { return firstSector * 512; }
};

// A partition as the table lists it (the extended container left out).
struct Partition {
    unsigned number = 0;                // libblkid's: 1-4 primary, 5 on logical
    std::uint64_t start = 0, size = 0;  // in sectors of 512 bytes
    bool logical = false;
    unsigned type = 0;                  // the partition type (0x06, 0x83 ...)
    unsigned containerType = 0;         // a logical one's: its extended partition's type
    std::string fileSystem;             // blkid's name for it ("vfat", "ext4"); empty when none is found
    std::string fatType;                // "FAT16" ...; empty when it holds no FAT file system
};

struct DiskLayout {
    std::vector<FatDrive> drives;        // none: the image holds no FAT volume
    std::vector<Partition> partitions;   // as the table lists them; none without a table
    bool gpt = false;                    // a GPT disk: nothing for DOS
    std::string error;                   // why the image could not be read (an error text); empty when it could
};

// The drives DOS makes of the partitions of one disk, in table order.
std::vector<FatDrive> drivesOf(const std::vector<Partition>& partitions);

// One line for each partition of the layout, in table order: its drive, or why it has
// none ("  Partition 1: drive C: (FAT16)\n", "  Partition 2: hidden FAT16 (type 0x16)\n").
std::string partitionLines(const DiskLayout& layout);

// The layout of the first `dataLength` bytes of the image open as `fd`.
DiskLayout diskLayoutOf(int fd, std::uint64_t dataLength);

}  // namespace kedro

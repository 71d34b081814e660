// The FAT volumes of a disk image and the drive letters DOS gives them, from the partition
// table and the volumes' first sectors, read through the block device. DOS reads only an
// MBR table and gives letters only to partitions of its own types (0x01, 0x04, 0x06, 0x0B,
// 0x0C, 0x0E) that hold FAT, logical ones only inside extended partitions of type 0x05 or 0x0F: C: the first such
// primary partition in table order, then D:, E: ... the logical drives in order, then the
// other primary ones. Hidden types (0x11, 0x16 ...), 0x83 and the rest get none. An image
// with no partition table is one volume, both A: and C: (a floppy's boot sector ends in
// 55 AA too, and is not read as a table). A GPT disk DOS cannot read at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/partition_table.h"

namespace kedro {

// Why a FAT volume cannot be trusted, though its boot sector reads; None when it can.
enum class FatDamage {
    None,
    PastPartitionEnd,  // its boot sector counts more sectors than its partition has
    PastDiskEnd,       // the same for a volume with no partition table: more than the disk has
};

struct FatDrive {
    char letter = 'C';
    std::uint64_t firstSector = 0;  // of 512 bytes, from the start of the image
    std::uint64_t sectors = 0;
    std::string fatType;            // "FAT12", "FAT16" or "FAT32"
    unsigned partition = 0;         // its number in the table; 0 with no table
    FatDamage damage = FatDamage::None;
    std::uint64_t offset() const { return firstSector * 512; }
};

// A partition as the table lists it (the extended container left out).
struct Partition {
    unsigned number = 0;                // 1-4 primary (its slot), 5 on logical in chain order
    std::uint64_t start = 0, size = 0;  // in sectors of 512 bytes
    bool logical = false;
    unsigned type = 0;                  // the partition type (0x06, 0x83 ...)
    unsigned containerType = 0;         // a logical one's: its extended partition's type
    std::string fileSystem;             // as blkid names it ("vfat", "ext4"); empty when none is found
    std::string fatType;                // "FAT16" ...; empty when it holds no FAT file system
    FatDamage damage = FatDamage::None; // of the FAT volume it holds
};

struct DiskLayout {
    std::vector<FatDrive> drives;        // none: the image holds no FAT volume
    std::vector<Partition> partitions;   // as the table lists them; none without a table
    bool gpt = false;                    // a GPT disk: nothing for DOS
};

// The drives DOS makes of the partitions of one disk, in table order.
std::vector<FatDrive> drivesOf(const std::vector<Partition>& partitions);

// Why DOS gives a partition no drive letter.
enum class NoDriveReason {
    NotFormatted,    // no file system found
    NotFat,          // another file system (`fileSystem` names it)
    Hidden,          // a hidden FAT type (0x16 ...)
    OtherType,       // FAT in a partition of a type DOS does not read
    OtherContainer,  // a logical FAT partition in an extended partition of a type DOS does not read
    NoLetterLeft,
};
NoDriveReason noDriveReason(const Partition& p);

// The layout of the disk `device` holds. Its first sector is a superfloppy's (one volume,
// A: and C:) when it is a FAT boot sector DOS would mount and its table slots hold no
// plausible partition; otherwise an MBR when it looks like one; otherwise nothing DOS reads.
// 0; EUCLEAN with `problem` where the table contradicts itself; or the device's error number
// where a sector could not be read. `layout` is emptied first and filled only on 0.
int diskLayoutOf(BlockDevice& device, DiskLayout& layout, LayoutProblem& problem);

}  // namespace kedro

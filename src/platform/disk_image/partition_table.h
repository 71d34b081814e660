// The MBR partition table of a disk and the chains of its extended partitions, read through
// the block device, whatever format the image has. Each entry is checked against the disk
// and the others before any volume is looked at: a table that contradicts itself is refused
// whole, never half read.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/disk_image/block_device.h"

namespace kedro {

// Why a disk's partitions could not be read; None when they could.
enum class LayoutProblem {
    None,
    ChainLoops,       // an extended partition's chain comes back to an EBR it passed, or never ends
    OutsideExtended,  // an EBR or a logical partition lies outside its extended partition
    Overlap,          // two partitions (or a partition and a table's sector) share sectors
    PastDiskEnd,      // a primary partition runs past the disk's end
};

// A partition as the table lists it: the extended containers are left out.
struct TableEntry {
    unsigned number = 0;                // 1-4 primary (its slot), 5, 6 ... logical in chain order
    std::uint64_t start = 0, size = 0;  // in sectors of 512 bytes, from the disk's start
    unsigned type = 0;
    bool logical = false;
    unsigned containerType = 0;         // a logical one's: its extended partition's type
};

struct PartitionTable {
    std::vector<TableEntry> entries;  // primaries in slot order, then the logical ones
    bool gpt = false;                 // a protective 0xEE entry: the real table is a GPT
};

// Whether `sector` (the disk's first, 512 bytes) is laid out as an MBR: 55 AA at its end and
// every entry's boot flag 0x00 or 0x80 (as Linux and blkid check; a boot sector's code
// rarely has both).
bool looksLikeMbr(const std::uint8_t* sector);

// Whether it is more: at least one entry in use, and every entry in use a partition that
// begins after the table and ends inside the disk of `diskSectors`, or a GPT's protective
// entry. A FAT boot sector at the disk's start is a table only when this holds.
bool holdsPlausibleTable(const std::uint8_t* sector, std::uint64_t diskSectors);

// The table whose MBR is `mbr` (the device's first sector, looksLikeMbr()): 0; EUCLEAN with
// `problem` where the table contradicts itself; or the device's error number where an EBR
// could not be read. `table` is set only on 0.
int partitionTableOf(BlockDevice& device, const std::uint8_t* mbr, PartitionTable& table, LayoutProblem& problem);

}  // namespace kedro

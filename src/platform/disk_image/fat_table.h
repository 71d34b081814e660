// The file allocation table of a volume, an entry at a time through the disk's changes: the
// active copy read as the commit will leave it (held sectors first), every copy the volume
// keeps in step written alike, and FSInfo's counts kept true. Only a few sectors read from
// the device are cached, so memory stays small however large the FAT.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk_image/disk_changes.h"
#include "platform/disk_image/fat_geometry.h"

namespace kedro {

class FatTable {
public:
    FatTable(DiskChanges& disk, const FatGeometry& geometry);

    // The entry of `cluster` in the active copy, the top four bits of FAT32 left out.
    int get(std::uint32_t cluster, std::uint32_t& value);
    // `value` into the entry of `cluster` in each copy written (all, or the active one alone
    // where FAT32 mirroring is off); FAT32's top four bits kept.
    int set(std::uint32_t cluster, std::uint32_t value);
    // A cluster that new data may take, marked as a chain's end: free as the commit leaves
    // it and free on the device in every copy, never a bad one, never one freed by these
    // changes (its old bytes may still be wanted, or new data already lies in it). 0 with
    // `cluster` 0 when there is none.
    int allocate(std::uint32_t& cluster);
    // Clusters free as the commit leaves them, and those allocate() can still give.
    int freeCounts(std::uint32_t& free, std::uint32_t& allocatable);
    // Every entry of the active copy as the commit leaves it, in order, in large reads.
    int forEach(const std::function<void(std::uint32_t cluster, std::uint32_t value)>& visit);
    // FSInfo's free count and next-free hint, held where they changed.
    int writeFsInfo();

    std::uint32_t endOfChain() const;

private:
    int deviceByte(std::uint64_t offset, std::uint8_t& byte);
    int viewByte(std::uint64_t offset, std::uint8_t& byte);
    int entryOf(std::uint32_t copy, std::uint32_t cluster, bool device, std::uint32_t& value);
    int countFree();
    bool writesCopy(std::uint32_t copy) const;

    DiskChanges& disk_;
    FatGeometry g_;
    // Device sectors, as read: a sector the changes hold is read from them instead.
    struct Cached {
        std::uint64_t offset = UINT64_MAX;
        std::string bytes;
    };
    std::vector<Cached> cache_;
    std::size_t nextVictim_ = 0;
    bool counted_ = false;
    std::uint32_t free_ = 0, allocatable_ = 0;
    std::uint32_t searchFrom_ = 2, lastAllocated_ = 0;
    bool changed_ = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> freed_;  // runs of clusters these changes freed
};

}  // namespace kedro

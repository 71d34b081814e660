// The file allocation table of a volume, an entry at a time through the disk's changes: the
// active copy read as the commit will leave it (held sectors first), every copy the volume
// keeps in step written alike, and FSInfo's counts kept true. Only a few pieces of 64 KiB
// read from the device are cached, so memory stays small however large the FAT.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/disk_image/disk_changes.h"
#include "platform/disk_image/fat_geometry.h"

namespace kedro {

class FatTable {
public:
    FatTable(DiskChanges& disk, const FatGeometry& geometry);
    ~FatTable();
    FatTable(const FatTable&) = delete;
    FatTable& operator=(const FatTable&) = delete;

    // The entry of `cluster` in the active copy, the top four bits of FAT32 left out.
    int get(std::uint32_t cluster, std::uint32_t& value);
    // `value` into the entry of `cluster` in each copy written (all, or the active one alone
    // where FAT32 mirroring is off); FAT32's top four bits kept.
    int set(std::uint32_t cluster, std::uint32_t value);
    // A cluster that new data may take, marked as a chain's end: free as the commit leaves
    // it and free on the device in every copy, never a bad one, never one freed by these
    // changes (its old bytes may still be wanted, or new data already lies in it). ENOSPC
    // when there is none.
    int allocate(std::uint32_t& cluster);
    // Clusters free as the commit leaves them, and those allocate() can still give.
    int freeCounts(std::uint32_t& free, std::uint32_t& allocatable);
    // Whether the clusters allocate() gives are linked to from no entry of the FAT but those
    // set() here: true once the free counts are taken, unless the pass that took them found
    // more free clusters linked into (a damaged FAT) than it keeps. It never gives one that
    // it found linked into.
    bool allocatedAreUnlinked() const { return counted_ && !linkedFreeUnknown_; }
    // The entries of the active copy as the commit leaves it (clusters 2 on) whose value
    // lies in [low, high], read in large runs: visit(value) for each, in FAT order.
    // Where countInNextPass() asked for it, the free counts are taken in the same pass.
    template <class Visit>
    int forEachValueIn(std::uint32_t low, std::uint32_t high, Visit&& visit) {
        startCounting(countNext_ && !counted_ && low <= high);
        std::vector<std::uint32_t> found;
        for (std::uint64_t first = 0, next = 0; first <= std::uint64_t{g_.clusterCount} + 1; first = next) {
            if (const int error = valuesIn(first, low, high, found, next)) return error;
            if (next == first) break;
            for (const std::uint32_t value : found) visit(value);
        }
        return finishCounting();
    }
    // The free counts, where they are still to be taken, taken in the next pass over the
    // FAT (forEachValueIn()) rather than in one of their own: for a caller that will want
    // them (the check before an exchange).
    void countInNextPass() { countNext_ = true; }
    // FSInfo's free count and next-free hint, held where they changed.
    int writeFsInfo();

    std::uint32_t endOfChain() const;

private:
    // Of one run of entries of the active copy (as the commit leaves it) from `first`, a
    // multiple of a run's entries: the values in [low, high]; `next` the run's end.
    int valuesIn(std::uint64_t first, std::uint32_t low, std::uint32_t high, std::vector<std::uint32_t>& found, std::uint64_t& next);
    int deviceBytes(std::uint32_t copy, std::uint64_t at, std::uint8_t* bytes, unsigned count);
    int entryOf(std::uint32_t copy, std::uint32_t cluster, bool device, std::uint32_t& value);
    int countFree();
    struct Counting;  // a pass's free counts as they are taken
    void startCounting(bool count);
    int countRunAt(Counting& counting, std::uint64_t first, const std::uint8_t*& view, std::size_t& bytes);
    int finishCounting();
    bool writesCopy(std::uint32_t copy) const;

    DiskChanges& disk_;
    FatGeometry g_;
    // Pieces of a copy as the device holds them (the held sectors are looked up first).
    struct Cached {
        std::uint32_t copy = 0;
        std::uint64_t piece = UINT64_MAX;  // its index in the copy
        std::string bytes;
    };
    std::vector<Cached> cache_;
    std::size_t nextVictim_ = 0;
    std::string run_;  // valuesIn()'s bytes, kept between calls
    bool counted_ = false, countNext_ = false;
    std::unique_ptr<Counting> counting_;
    std::uint32_t free_ = 0, allocatable_ = 0;
    std::uint32_t searchFrom_ = 2, lastAllocated_ = 0;
    bool changed_ = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> freed_;  // runs of clusters these changes freed
    // Free clusters that an entry links to, in order; past 16384 of them, unknown.
    std::vector<std::uint32_t> linkedFree_;
    bool linkedFreeUnknown_ = false;
};

}  // namespace kedro

// A FAT volume's own structures read and edited in the image file, as a program of the
// field would leave them: the boot sector's numbers, every FAT copy's links, the entries of
// a folder found by their short names. For fixtures that make or damage a volume, and for
// judges that look at one after a run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/disk_images.h"

namespace kedro::testing {

class FatBytes {
public:
    // The volume at `volumeOffset` of the image: its boot sector and every FAT copy are read.
    FatBytes(std::string imagePath, std::uint64_t volumeOffset);

    unsigned bits() const { return bits_; }  // 12, 16 or 32, from the cluster count
    std::uint32_t clusters() const { return clusters_; }
    std::uint32_t clusterBytes() const { return bytesPerSector_ * sectorsPerCluster_; }
    std::uint32_t endOfChain() const;  // the value a last cluster's link holds
    std::uint32_t badMark() const;
    unsigned fatCount() const { return fatCount_; }
    unsigned activeFat() const { return activeFat_; }  // 0 unless FAT32 with mirroring off
    bool mirrored() const { return mirrored_; }

    // A cluster's link in the active FAT (or in FAT copy `copy`).
    std::uint32_t link(std::uint32_t cluster) const { return linkIn(activeFat_, cluster); }
    std::uint32_t linkIn(unsigned copy, std::uint32_t cluster) const;
    // Written in the active FAT, and in every copy while the FATs are mirrored.
    void setLink(std::uint32_t cluster, std::uint32_t value);
    // The clusters from `first` on; a cluster met twice ends it.
    std::vector<std::uint32_t> chain(std::uint32_t first) const;
    std::uint32_t freeClusters() const;
    std::set<std::uint32_t> badClusters() const;
    // Runs of consecutive clusters in a chain: 1 for a file in one piece.
    static std::size_t pieces(const std::vector<std::uint32_t>& chain);

    struct Entry {
        std::uint64_t offset;  // of the 32-byte entry in the image file
        std::uint32_t firstCluster, size;
        std::uint8_t attributes;
    };
    // By its short name, "C:\VXSERVER\SERVER.EXE" (the drive letter is not read).
    std::optional<Entry> find(const std::string& dosPath) const;
    void setSize(const Entry& entry, std::uint32_t size);
    // A folder's clusters ("C:\" for the root; none for a FAT12/FAT16 root), and the slots of
    // it that a new entry could take (never used or deleted).
    std::vector<std::uint32_t> folderClusters(const std::string& dosFolder) const;
    std::size_t freeSlots(const std::string& dosFolder) const;

    std::uint64_t fatOffset(unsigned copy) const;  // in the image file
    std::uint64_t fatLength() const { return std::uint64_t{fatSectors_} * bytesPerSector_; }
    std::uint64_t clusterOffset(std::uint32_t cluster) const;

private:
    std::vector<std::uint8_t> readAt(std::uint64_t offset, std::size_t count) const;
    void writeAt(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) const;
    void putLink(std::vector<std::uint8_t>& fat, std::uint32_t cluster, std::uint32_t value) const;
    // The 32-byte entries of a folder: the FAT12/FAT16 root when `cluster` is 0.
    std::vector<std::uint64_t> entryOffsets(std::uint32_t cluster) const;

    std::string path_;
    std::uint64_t volumeOffset_;
    std::uint32_t bytesPerSector_ = 512, sectorsPerCluster_ = 1, reservedSectors_ = 0, fatSectors_ = 0;
    std::uint32_t rootEntries_ = 0, rootCluster_ = 0, totalSectors_ = 0, dataStart_ = 0, clusters_ = 0;
    unsigned fatCount_ = 2, bits_ = 16, activeFat_ = 0;
    bool mirrored_ = true;
    std::vector<std::vector<std::uint8_t>> fats_;
};

}  // namespace kedro::testing

// Where the parts of a FAT volume lie, from its boot sector: the reserved sectors (boot
// sector, FSInfo), the FAT copies, the FAT12/FAT16 root folder and the clusters. Offsets
// are bytes from the start of the disk.
#pragma once

#include <cstdint>

namespace kedro {

struct FatGeometry {
    std::uint64_t volumeOffset = 0;
    std::uint32_t bytesPerSector = 512;  // the volume's own sector, 512 to 4096
    std::uint32_t sectorsPerCluster = 1;
    std::uint32_t reservedSectors = 1;
    std::uint32_t fatCount = 2;
    std::uint32_t sectorsPerFat = 0;
    std::uint32_t rootEntries = 0;  // FAT12 and FAT16; FAT32 keeps its root in clusters
    std::uint64_t totalSectors = 0;
    std::uint32_t rootCluster = 0;   // FAT32
    std::uint32_t fsInfoSector = 0;  // FAT32; 0 when it has none
    std::uint32_t activeFat = 0;     // the copy that is read: FAT32 may turn mirroring off
    bool mirrored = true;            // every copy written alike; false: the active one alone
    unsigned fatBits = 12;           // 12, 16 or 32
    std::uint32_t clusterCount = 0;  // data clusters, numbered from 2

    std::uint64_t sectorOffset(std::uint64_t sector) const { return volumeOffset + sector * bytesPerSector; }
    std::uint64_t fatBytes() const { return std::uint64_t{sectorsPerFat} * bytesPerSector; }
    std::uint64_t fatOffset(std::uint32_t copy) const {
        return sectorOffset(reservedSectors + std::uint64_t{copy} * sectorsPerFat);
    }
    std::uint64_t rootFolderOffset() const { return fatOffset(fatCount); }
    std::uint64_t rootFolderBytes() const { return std::uint64_t{rootEntries} * 32; }
    std::uint64_t dataOffset() const;
    std::uint64_t clusterBytes() const { return std::uint64_t{sectorsPerCluster} * bytesPerSector; }
    std::uint64_t clusterOffset(std::uint32_t cluster) const {
        return dataOffset() + std::uint64_t{cluster - 2} * clusterBytes();
    }
    bool isCluster(std::uint32_t cluster) const { return cluster >= 2 && cluster - 2 < clusterCount; }
    // The entry of `cluster` in a FAT copy held whole in `fat` (fatBytes() of them).
    std::uint32_t entry(const std::uint8_t* fat, std::uint32_t cluster) const;
    // Whether an entry ends a chain (or is bad, or free: nothing follows it).
    bool endsChain(std::uint32_t entryValue) const;
};

// Why a boot sector gives no geometry this can use.
enum class BootSectorProblem {
    None,
    NoBpb,        // sector size, cluster size, reserved sectors or FAT count out of range: not a FAT boot sector
    NoClusters,   // the volume ends before its data area
    FatTooSmall,  // the FAT names fewer than two entries
    NoActiveFat,  // FAT32's active copy is not among its copies
    RootOutside,  // FAT32's root folder cluster is none of the volume's
};

// The geometry of the volume whose boot sector (512 bytes) is `boot`, at `volumeOffset`:
// 0, or EINVAL with `problem` where the sector is not a FAT boot sector this can read.
int fatGeometryOf(const std::uint8_t* boot, std::uint64_t volumeOffset, FatGeometry& geometry, BootSectorProblem& problem);

}  // namespace kedro

/*
 * Turns the parameter fields of a boot sector into a FatGeometry and refuses values that cannot
 * describe a usable volume. fatGeometryOf() fills a local copy and hands it over only after the
 * last check, so a refusal leaves the caller's geometry as it was. The FAT width it settles on
 * then steers how entry() unpacks a value and where endsChain() draws its limit. Nothing here
 * reads the disk: the callers supply the bytes.
 */
#include "platform/disk_image/fat_geometry.h"

#include <cerrno>

namespace kedro {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
bool isPowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

// The root folder is rounded up to whole sectors: 224 entries take 7168 bytes, 14 sectors of 512.
// With 1 reserved sector and two FATs of 9, the data begins at sector 33.
std::uint64_t FatGeometry::dataOffset() const {
    const std::uint64_t rootSectors = (rootFolderBytes() + bytesPerSector - 1) / bytesPerSector;
    return sectorOffset(reservedSectors + std::uint64_t{fatCount} * sectorsPerFat + rootSectors);
}

// An entry beyond the FAT's end reads as 0, the value of a free cluster.
std::uint32_t FatGeometry::entry(const std::uint8_t* fat, std::uint32_t cluster) const {
    const std::uint64_t bytes = fatBytes();
    if (fatBits == 12) {
        // FAT12 packs two entries into three bytes: clusters 4 and 5 start at bytes 6 and 7, the
        // even one in the low 12 bits of its pair, the odd one in the high 12.
        const std::uint64_t at = cluster + cluster / 2;
        if (at + 1 >= bytes) return 0;
        const std::uint32_t pair = le16(fat + at);
        return cluster % 2 != 0 ? pair >> 4 : pair & 0xFFF;
    }
    if (fatBits == 16) {
        const std::uint64_t at = std::uint64_t{cluster} * 2;
        return at + 1 < bytes ? le16(fat + at) : 0;
    }
    const std::uint64_t at = std::uint64_t{cluster} * 4;
    return at + 3 < bytes ? le32(fat + at) & 0x0FFFFFFF : 0;  // the top four bits are reserved
}

bool FatGeometry::endsChain(std::uint32_t entryValue) const {
    const std::uint32_t bad = fatBits == 12 ? 0xFF7 : fatBits == 16 ? 0xFFF7 : 0x0FFFFFF7;
    // The second test matters on FAT16, where a large FAT allows cluster numbers up to 0xFFFF, so
    // that the bad and end marks would pass isCluster().
    return !isCluster(entryValue) || entryValue >= bad;
}

int fatGeometryOf(const std::uint8_t* boot, std::uint64_t volumeOffset, FatGeometry& geometry, BootSectorProblem& problem) {
    const auto refused = [&](BootSectorProblem why) {
        problem = why;
        return EINVAL;
    };
    problem = BootSectorProblem::None;
    FatGeometry g;
    g.volumeOffset = volumeOffset;
    g.bytesPerSector = le16(boot + 11);
    g.sectorsPerCluster = boot[13];
    g.reservedSectors = le16(boot + 14);
    g.fatCount = boot[16];
    g.rootEntries = le16(boot + 17);
    g.totalSectors = le16(boot + 19) != 0 ? le16(boot + 19) : le32(boot + 32);
    g.sectorsPerFat = le16(boot + 22);
    const bool fat32 = g.sectorsPerFat == 0;
    if (fat32) {
        g.sectorsPerFat = le32(boot + 36);
        g.rootCluster = le32(boot + 44);
        g.fsInfoSector = le16(boot + 48);
        if (g.fsInfoSector == 0xFFFF || g.fsInfoSector >= g.reservedSectors) g.fsInfoSector = 0;
        const std::uint32_t flags = le16(boot + 40);
        if ((flags & 0x80) != 0) {  // mirroring off: one copy alone is used
            g.activeFat = flags & 0x0F;
            g.mirrored = false;
        }
    }
    // Must come before dataOffset() and the divisions below, which need sector and cluster sizes
    // other than 0.
    if (!isPowerOfTwo(g.bytesPerSector) || g.bytesPerSector < 512 || g.bytesPerSector > 4096 ||
        !isPowerOfTwo(g.sectorsPerCluster) || g.reservedSectors == 0 || g.fatCount == 0 || g.sectorsPerFat == 0) {
        return refused(BootSectorProblem::NoBpb);
    }
    const std::uint64_t before = (g.dataOffset() - volumeOffset) / g.bytesPerSector;
    if (g.totalSectors <= before) {
        return refused(BootSectorProblem::NoClusters);
    }
    std::uint64_t clusters = (g.totalSectors - before) / g.sectorsPerCluster;
    // Microsoft's rule: the count of clusters alone tells FAT12 from FAT16 from FAT32.
    g.fatBits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
    // FAT sectors of 512 bytes, 9 of them, hold 3072 entries of 12 bits; the first two name no
    // cluster, which leaves 3070.
    const std::uint64_t entries = g.fatBytes() * 8 / g.fatBits;
    if (entries < 2) {
        return refused(BootSectorProblem::FatTooSmall);
    }
    if (clusters > entries - 2) clusters = entries - 2;  // clusters the FAT cannot name are not used
    // With numbering from 2, this cap makes 0x0FFFFFF6 the highest cluster, one below the bad
    // mark.
    if (clusters > 0x0FFFFFF5) clusters = 0x0FFFFFF5;
    g.clusterCount = static_cast<std::uint32_t>(clusters);
    if (g.activeFat >= g.fatCount) {
        return refused(BootSectorProblem::NoActiveFat);
    }
    if (fat32 && !g.isCluster(g.rootCluster)) {
        return refused(BootSectorProblem::RootOutside);
    }
    geometry = g;
    return 0;
}

}  // namespace kedro

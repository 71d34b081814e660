#include "platform/disk_image/file_system_kind.h"

#include <cstring>

#include "platform/disk_image/fat_geometry.h"

namespace kedro {

namespace {

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

bool holds(const std::uint8_t* at, const char* text) { return std::memcmp(at, text, std::strlen(text)) == 0; }

// ext2/3/4 share one superblock (at byte 1024); blkid names them by the features in use:
// anything ext3 does not know makes ext4, a journal alone ext3.
std::string extName(const std::uint8_t* superblock) {
    const std::uint32_t compat = le32(superblock + 0x5C);
    const std::uint32_t incompat = le32(superblock + 0x60);
    const std::uint32_t roCompat = le32(superblock + 0x64);
    constexpr std::uint32_t kHasJournal = 0x0004, kJournalDevice = 0x0008;
    constexpr std::uint32_t kExt3Incompat = 0x0002 | 0x0004 | 0x0010;  // file type, recover, meta_bg
    constexpr std::uint32_t kExt3RoCompat = 0x0001 | 0x0002 | 0x0004;  // sparse super, large file, btree dir
    if ((incompat & kJournalDevice) != 0) return "jbd";                // an external journal, no files
    if ((incompat & ~kExt3Incompat) != 0 || (roCompat & ~kExt3RoCompat) != 0) return "ext4";
    return (compat & kHasJournal) != 0 ? "ext3" : "ext2";
}

}  // namespace

bool isFatBootSector(const std::uint8_t* boot) {
    const bool jump = (boot[0] == 0xEB && boot[2] == 0x90) || boot[0] == 0xE9;
    const std::uint8_t media = boot[21];
    const unsigned fats = boot[16];
    if (!jump || (media != 0xF0 && media < 0xF8) || fats < 1 || fats > 2) return false;
    FatGeometry geometry;
    BootSectorProblem problem = BootSectorProblem::None;
    return fatGeometryOf(boot, 0, geometry, problem) == 0;
}

FileSystemKind fileSystemOf(const std::uint8_t* first) {
    // NTFS and exFAT name themselves where FAT keeps its OEM name; their BPBs are not FAT's.
    if (holds(first + 3, "NTFS    ")) return {"ntfs", "", 0};
    if (holds(first + 3, "EXFAT   ")) return {"exfat", "", 0};
    if (isFatBootSector(first)) {
        FatGeometry g;
        BootSectorProblem problem = BootSectorProblem::None;
        fatGeometryOf(first, 0, g, problem);  // read already by isFatBootSector()
        const std::uint64_t bytes = g.totalSectors * g.bytesPerSector;
        return {"vfat", "FAT" + std::to_string(g.fatBits), (bytes + 511) / 512};
    }
    if (le16(first + 1024 + 56) == 0xEF53) return {extName(first + 1024), "", 0};
    if (holds(first + 4086, "SWAPSPACE2") || holds(first + 4086, "SWAP-SPACE")) return {"swap", "", 0};
    return {};
}

}  // namespace kedro

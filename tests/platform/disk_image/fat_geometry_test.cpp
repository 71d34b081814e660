// A boot sector's geometry, or the reason it gives none, from boot sectors made by hand:
// a FAT16 one and a FAT32 one as mkfs.fat lays them out, each spoilt one field at a time.
#include "platform/disk_image/fat_geometry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <vector>

namespace kedro::testing {
namespace {

using Sector = std::vector<std::uint8_t>;

// Boot sector fields are little-endian: 512 is stored as 00 02. The casts drop the higher bits,
// and the caller must keep both bytes inside the sector, since the index is not checked.
void put16(Sector& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<std::uint8_t>(v);
    s[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// The low half goes first, so 262144 (0x00040000) is stored as 00 00 04 00.
void put32(Sector& s, std::size_t at, std::uint32_t v) {
    put16(s, at, v & 0xFFFF);
    put16(s, at + 2, v >> 16);
}

// 32768 sectors of 512 bytes, 4 a cluster, 1 reserved, 2 FATs of 32 sectors, 512 root entries.
Sector fat16() {
    // The root folder's 512 entries of 32 bytes fill 32 sectors. The data area therefore begins at
    // sector 1 + 2 * 32 + 32 = 97, which the offsets tested below rely on.
    Sector s(512, 0);
    s[0] = 0xEB, s[1] = 0x3C, s[2] = 0x90;
    put16(s, 11, 512);
    s[13] = 4;
    put16(s, 14, 1);
    s[16] = 2;
    put16(s, 17, 512);
    put16(s, 19, 32768);
    s[21] = 0xF8;
    put16(s, 22, 32);
    // The signature that ends a boot sector, kept valid so that a refused row is refused for the
    // field it spoils.
    s[510] = 0x55, s[511] = 0xAA;
    return s;
}

// 262144 sectors, 1 a cluster, 32 reserved (FSInfo at 1), 2 FATs of 2048 sectors, root at 2.
Sector fat32() {
    // Starts from the FAT16 sector and replaces what differs; sector size, FAT count, media byte
    // and signature carry over.
    Sector s = fat16();
    s[13] = 1;
    put16(s, 14, 32);
    // FAT32 has no fixed root area, and its 16-bit total and FAT size are zero so that the 32-bit
    // fields at 32 and 36 are read in their place. The total of 262144 would not fit in 16 bits
    // anyway.
    put16(s, 17, 0);
    put16(s, 19, 0);
    put16(s, 22, 0);
    put32(s, 32, 262144);
    put32(s, 36, 2048);
    put32(s, 44, 2);
    put16(s, 48, 1);
    return s;
}

TEST(FatGeometry, ABootSectorGivesItsGeometryOrItsReason) {
    struct Case {
        const char* name;
        // A plain function pointer; the lambda in the "zeros" row converts to it because it
        // captures nothing.
        Sector (*made)();
        std::function<void(Sector&)> spoil;
        BootSectorProblem problem;
    };
    // Sizes decide most refusals. A FAT16 volume of 60 sectors stops before its FATs end at sector
    // 65. Flags of 0x80 | 2 choose copy 2 where the copies are 0 and 1. Cluster 300000 lies past
    // the FAT32 volume's 258016 clusters.
    const std::vector<Case> cases = {
        {"a sound FAT16", fat16, [](Sector&) {}, BootSectorProblem::None},
        {"a sound FAT32", fat32, [](Sector&) {}, BootSectorProblem::None},
        {"sectors of 1000 bytes", fat16, [](Sector& s) { put16(s, 11, 1000); }, BootSectorProblem::NoBpb},
        {"sectors of 8192 bytes", fat16, [](Sector& s) { put16(s, 11, 8192); }, BootSectorProblem::NoBpb},
        {"three sectors a cluster", fat16, [](Sector& s) { s[13] = 3; }, BootSectorProblem::NoBpb},
        {"no reserved sector", fat16, [](Sector& s) { put16(s, 14, 0); }, BootSectorProblem::NoBpb},
        {"no FAT", fat16, [](Sector& s) { s[16] = 0; }, BootSectorProblem::NoBpb},
        {"zeros", [] { return Sector(512, 0); }, [](Sector&) {}, BootSectorProblem::NoBpb},
        {"a volume that ends in its FATs", fat16, [](Sector& s) { put16(s, 19, 60); }, BootSectorProblem::NoClusters},
        {"an active FAT past the copies", fat32, [](Sector& s) { put16(s, 40, 0x80 | 2); }, BootSectorProblem::NoActiveFat},
        {"a root folder at cluster 0", fat32, [](Sector& s) { put32(s, 44, 0); }, BootSectorProblem::RootOutside},
        {"a root folder past the clusters", fat32, [](Sector& s) { put32(s, 44, 300000); }, BootSectorProblem::RootOutside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The sector is made anew for each row, so one row's damage can't reach the next.
        Sector boot = c.made();
        c.spoil(boot);
        FatGeometry g;
        g.clusterCount = 12345;  // left alone where the sector is refused
        // Starts as a problem, so the sound rows show that success sets it back to None.
        BootSectorProblem problem = BootSectorProblem::NoClusters;
        EXPECT_EQ(fatGeometryOf(boot.data(), 1024, g, problem), c.problem == BootSectorProblem::None ? 0 : EINVAL);
        EXPECT_EQ(problem, c.problem);
        if (c.problem == BootSectorProblem::None) {
            EXPECT_NE(g.clusterCount, 12345u) << "the geometry is set";
        } else {
            EXPECT_EQ(g.clusterCount, 12345u) << "a refused sector sets nothing";
        }
    }
}

TEST(FatGeometry, WhereTheVolumesPartsLie) {
    FatGeometry g;
    BootSectorProblem problem = BootSectorProblem::None;
    // The temporary sector lives until the end of the full expression, long enough for the call to
    // read through its pointer.
    ASSERT_EQ(fatGeometryOf(fat16().data(), 1024, g, problem), 0);
    EXPECT_EQ(g.fatBits, 16u);
    // 32671 sectors are left for data; at 4 a cluster that is 8167, the 3 left over being dropped.
    EXPECT_EQ(g.clusterCount, (32768u - 1 - 2 * 32 - 32) / 4);
    EXPECT_EQ(g.fatOffset(1), 1024u + (1 + 32) * 512);
    EXPECT_EQ(g.rootFolderOffset(), 1024u + (1 + 64) * 512);
    // Clusters are numbered from 2, so cluster 2 lies at the very start of the data area: 1024 +
    // 97 * 512 = 50688.
    EXPECT_EQ(g.clusterOffset(2), 1024u + (1 + 64 + 32) * 512);

    Sector mirroringOff = fat32();
    // In the flags at offset 40, bit 7 turns mirroring off and the low bits name the copy in use,
    // here copy 1.
    put16(mirroringOff, 40, 0x80 | 1);
    ASSERT_EQ(fatGeometryOf(mirroringOff.data(), 0, g, problem), 0);
    EXPECT_EQ(g.fatBits, 32u);
    EXPECT_EQ(g.clusterCount, 262144u - 32 - 2 * 2048);
    EXPECT_EQ(g.rootCluster, 2u);
    EXPECT_EQ(g.fsInfoSector, 1u);
    EXPECT_EQ(g.activeFat, 1u);
    EXPECT_FALSE(g.mirrored);
    // No root area lies between the FATs and the clusters on FAT32, so the data begins at sector
    // 32 + 4096 = 4128.
    EXPECT_EQ(g.clusterOffset(2), (32u + 2 * 2048) * 512);
}

}  // namespace
}  // namespace kedro::testing

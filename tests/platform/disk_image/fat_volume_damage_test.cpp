// Damage a faulty program leaves in a FAT volume (chains that loop or cross, links past the
// end, sizes that disagree with their chains, folders that loop), and boot sectors that are
// no volume to use: each found before anything is changed, with its reason; and a free
// cluster a lost chain runs into is never given to new data.
#include "platform/disk_image/fat_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "platform/disk_image/fat_volume_fixtures.h"

namespace kedro::testing {
namespace {

// What a damage edits in the small volume: where its chains and entries lie.
struct Damaged {
    std::string path;
    FatGeometry g;
    // Cluster numbers in chain order, so server[1] is the second cluster of SERVER.EXE and back()
    // the one that holds the end mark.
    std::vector<std::uint32_t> server, other;
    std::uint32_t folder = 0;  // VXSERVER's first cluster
    // Byte offsets in the image of the 32-byte folder entries; 0 means the entry was not found.
    std::uint64_t serverEntry = 0, subEntry = 0;
};

// The volume code finds the first clusters, and the fixtures then read the chains straight from
// the image. The checks are EXPECT ones because ASSERT can't be used in a function that returns a
// value; the caller has to look for failures before it uses the result.
Damaged damageable(const DiskImage& image) {
    Damaged d;
    d.path = image.path;
    d.g = geometryOf(image.path);
    FatSession session(image);
    FatEntry server, other, folder;
    EXPECT_EQ(session.volume().find({"VXSERVER", "SERVER.EXE"}, server), 0);
    EXPECT_EQ(session.volume().find({"OTHER.DAT"}, other), 0);
    EXPECT_EQ(session.volume().find({"VXSERVER"}, folder), 0);
    d.server = chainIn(image.path, d.g, server.firstCluster);
    d.other = chainIn(image.path, d.g, other.firstCluster);
    d.folder = folder.firstCluster;
    // Entries hold names as 11 bytes without a dot: 8 for the base and 3 for the extension, padded
    // with spaces.
    d.serverEntry = entryOffsetIn(image.path, d.g, d.folder, "SERVER  EXE");
    d.subEntry = entryOffsetIn(image.path, d.g, d.folder, "SUB        ");
    // The damages index up to server[3] and set a size of 9 clusters, so they depend on this
    // length of 6.
    EXPECT_EQ(d.server.size(), 6u);
    EXPECT_EQ(d.other.size(), 3u);
    EXPECT_NE(d.subEntry, 0u);
    return d;
}

// An entry splits its first cluster: the low 16 bits are at offset 26 and the high 16 at offset
// 20. Cluster 0x00012345 is written as 45 23 at 26 and 01 00 at 20.
void pointEntryAt(const Damaged& d, std::uint64_t entry, std::uint32_t cluster) {
    putBytesIn(d.path, entry + 26, std::string{static_cast<char>(cluster & 0xFF), static_cast<char>(cluster >> 8 & 0xFF)});
    putBytesIn(d.path, entry + 20, std::string{static_cast<char>(cluster >> 16 & 0xFF), static_cast<char>(cluster >> 24)});
}

// The size is a little-endian 32-bit number at offset 28; 9 * 512 = 4608 becomes 00 12 00 00. The
// chain is left as it was, and that mismatch is the damage.
void setSize(const Damaged& d, std::uint64_t entry, std::uint32_t size) {
    std::string bytes(4, '\0');
    for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<char>(size >> (8 * i));
    putBytesIn(d.path, entry + 28, bytes);
}

// Asks for 4000 bytes, more than the 6 clusters of 512 hold, so the read covers the whole chain.
// Just the error code is passed on.
int readServer(FatVolume& v) {
    std::string buffer(4000, '\0');
    std::size_t got = 0;
    return v.read({"VXSERVER", "SERVER.EXE"}, 0, buffer.data(), buffer.size(), got);
}

struct Damage {
    const char* name;
    // The FAT width of the volume to make: 12, 16 or 32.
    unsigned bits;
    // Writes straight into the image file, behind the back of the volume code, and must run while
    // no session is open on it.
    std::function<void(const Damaged&)> edit;
    std::function<int(FatVolume&)> use;
    FatProblem problem;
};

// Lets the test framework print a row by its name in place of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Damage& damage) { return out << damage.name; }

class FatVolumeDamage : public ::testing::TestWithParam<Damage> {};

// The same call is made twice, on the sound volume and on the damaged one. The first must succeed,
// which proves that the second fails because of the edit and not because of the call itself.
TEST_P(FatVolumeDamage, IsFoundBeforeAnythingChanges) {
    const Damage& damage = GetParam();
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, damage.bits);
    const Damaged d = damageable(image);
    // A chain shorter than expected would make the edits index past its end, so the test stops
    // here.
    if (HasFailure()) return;
    {
        // This session is never committed, so even a rename or remove leaves the image as it was
        // for the edit that follows.
        FatSession sound(image);  // the same call on the volume as it was made succeeds
        EXPECT_EQ(damage.use(sound.volume()), 0);
    }
    damage.edit(d);
    FatSession session(image);
    // The damage lies in chains and entries, not in the boot sector, so the volume still opens and
    // the error has to come from the call.
    ASSERT_EQ(session.openError(), 0);
    EXPECT_EQ(damage.use(session.volume()), EUCLEAN);
    EXPECT_EQ(session.volume().problem(), damage.problem);
    // A rename or remove that noticed the damage halfway would have left changes held here, and a
    // later commit would write them.
    EXPECT_TRUE(session.changes().empty());
}

// The argument is a list of paths, here with one path of two parts, hence the double braces.
const auto kCheckServer = [](FatVolume& v) { return v.check({{"VXSERVER", "SERVER.EXE"}}); };
// The target is in the root, so the rename is also a move between folders.
const auto kRenameServer = [](FatVolume& v) { return v.rename({"VXSERVER", "SERVER.EXE"}, {"SERVER.OLD"}); };
const auto kRemoveServer = [](FatVolume& v) { return v.remove({"VXSERVER", "SERVER.EXE"}); };

// LoopOnRead links the sixth cluster back to the second. In the crossing rows OTHER.DAT carries
// the bad link while SERVER.EXE is the file used, so looking at its own chain alone would miss
// them. Valid clusters run from 2 to clusterCount + 1, which puts clusterCount + 10 past the end;
// 0xFF0 lies below the FAT12 bad mark 0xFF7 and the end marks from 0xFF8, so it counts as a link.
// A size of 9 * 512 needs 9 clusters where the chain has 6.
INSTANTIATE_TEST_SUITE_P(
    Chains, FatVolumeDamage,
    ::testing::Values(
        Damage{"LoopOnRead", 16, [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.server.back(), d.server[1]); }, readServer,
               FatProblem::ChainLoops},
        Damage{"LoopFat12", 12, [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.server.back(), d.server.front()); },
               kCheckServer, FatProblem::ChainLoops},
        Damage{"SelfLinkFat32", 32, [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.server[2], d.server[2]); }, kRemoveServer,
               FatProblem::ChainLoops},
        Damage{"CrossOnRename", 16, [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.other.back(), d.server[3]); },
               kRenameServer, FatProblem::ChainsCross},
        Damage{"CrossFat12", 12, [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.other.back(), d.server[3]); }, readServer,
               FatProblem::ChainsCross},
        Damage{"CrossIntoFirstClusterFat32", 32,
               [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.other.back(), d.server.front()); }, kCheckServer,
               FatProblem::ChainsCross},
        Damage{"PastEndOnRead", 16, [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.server[1], d.g.clusterCount + 10); },
               readServer, FatProblem::PastEnd},
        Damage{"PastEndFat12", 12, [](const Damaged& d) { setFatEntryIn(d.path, d.g, d.server[1], 0xFF0); }, kRemoveServer,
               FatProblem::PastEnd},
        Damage{"SizeLongerThanChain", 16, [](const Damaged& d) { setSize(d, d.serverEntry, 9 * 512); }, kRenameServer,
               FatProblem::SizeDisagrees},
        Damage{"SizeZeroWithClusters", 32, [](const Damaged& d) { setSize(d, d.serverEntry, 0); }, readServer,
               FatProblem::SizeDisagrees},
        Damage{"FolderIntoItsParent", 16, [](const Damaged& d) { pointEntryAt(d, d.subEntry, d.folder); },
               [](FatVolume& v) {
                   // SUB now begins at its parent's cluster, so a walk down the path would meet
                   // VXSERVER again. The entry found is of no interest, just the error.
                   FatEntry e;
                   return v.find({"VXSERVER", "SUB", "FILE.TXT"}, e);
               },
               FatProblem::FolderLoops},
        Damage{"FolderIntoTheRootFat32", 32, [](const Damaged& d) { pointEntryAt(d, d.subEntry, d.g.rootCluster); },
               [](FatVolume& v) { return v.create({"VXSERVER", "SUB", "NEW.TXT"}); }, FatProblem::FolderLoops},
        Damage{"FolderAtClusterZeroFat12", 12, [](const Damaged& d) { pointEntryAt(d, d.subEntry, 0); },
               [](FatVolume& v) {
                   // Cluster 0 in a folder entry stands for the root, as it does in "..", so a
                   // subfolder that names it leads back up the tree.
                   std::vector<FatEntry> entries;
                   return v.list({"VXSERVER", "SUB"}, entries);
               },
               FatProblem::FolderLoops}),
    [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

// An EINVAL row is something the code can't use as a volume; the EUCLEAN row is a FAT volume that
// doesn't fit the space it was given.
TEST(FatVolumeOpen, TellsWhatIsNoVolumeItCanUse) {
    TempFolder temp;
    struct Case {
        const char* name;
        std::vector<std::string> mkfs;  // none: the pattern alone
        // How many sectors the caller says the volume has, which may differ from the 32768 that
        // were formatted.
        std::uint64_t sectorsGiven;
        int error;
        FatProblem problem;
    };
    for (const Case& c : {Case{"pattern", {}, 32768, EINVAL, FatProblem::NotFat},
                          Case{"1024-byte sectors", {"-F", "16", "-S", "1024"}, 32768, EINVAL, FatProblem::SectorSize},
                          Case{"past the end", {"-F", "16"}, 32767, EUCLEAN, FatProblem::PastEnd},
                          Case{"sound", {"-F", "16"}, 32768, 0, FatProblem::None}}) {
        const std::string path = temp / "open.img";
        // With no mkfs arguments the image is described by hand as drive C from sector 0, and its
        // file is written below.
        DiskImage image = c.mkfs.empty() ? DiskImage{path, {Volume{'C', 0, 32768, ""}}, ""} : makeFatImage(path, 32768, c.mkfs);
        if (c.mkfs.empty()) {
            const Bytes bytes = patternBytes(32768 * 512, 3);
            ASSERT_TRUE(samples::writeFile(path, bytes));
        }
        // Changed after formatting, so the boot sector still speaks of 32768 sectors. With 32767
        // given, the volume runs one sector past its end.
        image.volumes.front().sectors = c.sectorsGiven;
        FatSession session(image);
        EXPECT_EQ(session.openError(), c.error) << c.name;
        EXPECT_EQ(session.openProblem(), c.problem) << c.name;
    }
}

// A free cluster that a damaged chain (here a lost cluster's) links to is never given to new
// data: the chain would run on into the new file.
class FatVolumeLinkedFree : public ::testing::TestWithParam<unsigned> {};

// A trial run shows which cluster the new file would start at, a lost cluster is linked to that
// one, and the same writes are then made for good. It works because both runs start from the same
// free clusters apart from that link.
TEST_P(FatVolumeLinkedFree, IsNotGivenToTheNewFile) {
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, GetParam());
    const FatGeometry g = geometryOf(image.path);
    const std::string bytes = text(patternBytes(4000, 22));
    std::uint32_t taken = 0;
    {
        FatSession session(image);  // where the new file would start: let go uncommitted
        ASSERT_EQ(session.volume().create({"NEW.BIN"}), 0);
        // Data has to be written before the first cluster is read back, as an empty file needs
        // none.
        ASSERT_EQ(session.volume().writeAt({"NEW.BIN"}, 0, bytes.data(), bytes.size()), 0);
        FatEntry made;
        ASSERT_EQ(session.volume().find({"NEW.BIN"}, made), 0);
        taken = made.firstCluster;
    }
    // The trial was let go, so the device must still show the cluster as free.
    ASSERT_EQ(fatEntryIn(image.path, g, taken), 0u);
    // The highest cluster number. The search goes down from here to a free cluster other than the
    // one taken, far from where the allocation began.
    std::uint32_t lost = g.clusterCount + 1;
    while (lost > 2 && (lost == taken || fatEntryIn(image.path, g, lost) != 0)) --lost;
    // The lost cluster's own entry is no longer 0, so it counts as used, while the cluster it
    // points to is still marked free. No folder entry leads to either.
    setFatEntryIn(image.path, g, lost, taken);
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().create({"NEW.BIN"}), 0);
        ASSERT_EQ(session.volume().writeAt({"NEW.BIN"}, 0, bytes.data(), bytes.size()), 0);
        session.commit();
    }
    FatEntry made;
    {
        // A new session, so the entry comes from the image and not from changes held in memory.
        FatSession session(image);
        ASSERT_EQ(session.volume().find({"NEW.BIN"}, made), 0);
    }
    const std::vector<std::uint32_t> chain = chainIn(image.path, g, made.firstCluster);
    // Rounded up: 4000 bytes in clusters of 512 need 8.
    EXPECT_EQ(chain.size(), (bytes.size() + g.clusterBytes() - 1) / g.clusterBytes());
    EXPECT_EQ(std::count(chain.begin(), chain.end(), taken), 0);
    EXPECT_EQ(fatEntryIn(image.path, g, taken), 0u);
    // The damage itself is left alone. The mask drops the four reserved top bits of a FAT32 entry
    // and changes nothing for the narrower widths.
    EXPECT_EQ(fatEntryIn(image.path, g, lost) & 0x0FFFFFFF, taken);
    EXPECT_TRUE(sameFile(image, "C:\\NEW.BIN", patternBytes(4000, 22)));
    EXPECT_TRUE(sameFile(image, "C:\\OTHER.DAT", patternBytes(3 * 512, 3)));
}

INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeLinkedFree, ::testing::Values(12u, 16u, 32u),
                         [](const ::testing::TestParamInfo<unsigned>& bits) { return "Fat" + std::to_string(bits.param); });

}  // namespace
}  // namespace kedro::testing

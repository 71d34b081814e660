// The rules of the FAT volume's calls on a sound volume: what each refuses (and that it then
// leaves the volume alone), a full root or volume told before any change, a moved folder
// naming its new parent, freed clusters not taken again, names kept in code page 850.
#include "platform/disk_image/fat_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>

#include "platform/disk_image/fat_volume_fixtures.h"

namespace kedro::testing {
namespace {

// What a call refuses, on a sound volume: the error, the reason where there is one, and
// nothing held or written.
struct Refusal {
    const char* name;
    std::function<int(FatVolume&)> call;
    int error;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class FatVolumeRefusal : public ::testing::TestWithParam<Refusal> {};

// The call runs on a freshly opened session. problem() stays None because these are faults in the
// request, not damage or lack of room, and empty changes mean that a commit would have nothing to
// write.
TEST_P(FatVolumeRefusal, LeavesTheVolumeAlone) {
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, 16);
    FatSession session(image);
    ASSERT_EQ(session.openError(), 0);
    EXPECT_EQ(GetParam().call(session.volume()), GetParam().error);
    EXPECT_EQ(session.volume().problem(), FatProblem::None);
    EXPECT_TRUE(session.changes().empty());
}

// Each row's name becomes part of the test's name, so gtest needs it unique and made of letters,
// digits or underscores. ENOTDIR and ENOENT are kept apart: a path through SERVER.EXE meets a file
// where a folder is needed, while NOPE and NONE.EXE are simply absent.
INSTANTIATE_TEST_SUITE_P(
    Calls, FatVolumeRefusal,
    ::testing::Values(
        Refusal{"CreateOverAFile", [](FatVolume& v) { return v.create({"VXSERVER", "SERVER.EXE"}); }, EEXIST},
        Refusal{"CreateInAMissingFolder", [](FatVolume& v) { return v.create({"NOPE", "NEW.TXT"}); }, ENOENT},
        Refusal{"CreateANameOutsideTheCodePage", [](FatVolume& v) { return v.create({"\xE6\x97\xA5.TXT"}); }, EINVAL},
        Refusal{"FindThroughAFile",
                [](FatVolume& v) {
                    FatEntry e;
                    return v.find({"VXSERVER", "SERVER.EXE", "X"}, e);
                },
                ENOTDIR},
        Refusal{"FindWhatIsNotThere",
                [](FatVolume& v) {
                    FatEntry e;
                    return v.find({"VXSERVER", "NONE.EXE"}, e);
                },
                ENOENT},
        Refusal{"WriteToAFileNotMadeHere", [](FatVolume& v) { return v.writeAt({"VXSERVER", "SERVER.EXE"}, 0, "x", 1); }, EPERM},
        Refusal{"RemoveAFolder", [](FatVolume& v) { return v.remove({"VXSERVER"}); }, EISDIR},
        Refusal{"RenameOverAFile", [](FatVolume& v) { return v.rename({"OTHER.DAT"}, {"VXSERVER", "SERVER.EXE"}); }, EEXIST},
        Refusal{"MoveAFolderIntoItself", [](FatVolume& v) { return v.rename({"VXSERVER"}, {"VXSERVER", "SUB", "VX"}); }, EINVAL}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

TEST(FatVolumeRoom, AFullRootAndAFullVolumeRefuseBeforeAnyChange) {
    TempFolder temp;
    DiskImage image = makeFatImage(temp / "root.img", 32768, {"-F", "16", "-s", "1", "-r", "16"});
    ASSERT_EQ(geometryOf(image.path).rootEntries, 16u);
    // A short 8.3 name takes one 32-byte entry, so sixteen files fill the root, which on FAT16 has
    // a fixed size and cannot grow by a cluster.
    for (int i = 0; i < 16; ++i) putFile(image, image.volumes.front(), "C:\\R" + std::to_string(i) + ".TXT", patternBytes(100, 1));
    FatSession session(image);
    std::uint64_t freeBytes = 0, needed = 0;
    EXPECT_EQ(session.volume().room({}, 1000, freeBytes, needed), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::RootFull);
    EXPECT_EQ(session.volume().create({"NEW.TXT"}), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::RootFull);
    EXPECT_TRUE(session.changes().empty());

    // A file larger than the free clusters: its entry is made, but no cluster is taken.
    ASSERT_EQ(session.volume().create({"R0.TXT"}), EEXIST);
    ASSERT_EQ(session.volume().rename({"R0.TXT"}, {"R0.OLD"}), 0);
    // Frees the one root entry that BIG.BIN takes next: an entry freed in this session may be used
    // again before the commit, unlike freed clusters.
    ASSERT_EQ(session.volume().remove({"R1.TXT"}), 0);
    ASSERT_EQ(session.volume().create({"BIG.BIN"}), 0);
    const auto heldBefore = session.changes().held();
    // 0xF0000000 is still a legal 32-bit file size but would need 7,864,321 clusters of 512 bytes
    // on a volume of 32768 sectors, so the refusal comes from lack of room.
    EXPECT_EQ(session.volume().writeAt({"BIG.BIN"}, 0xF0000000u, "data", 4), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::NoRoom);
    EXPECT_EQ(session.changes().held().size(), heldBefore.size());
    EXPECT_TRUE(session.changes().dataRuns().empty());
    session.commit();
    EXPECT_EQ(session.volume().create({"LATE.TXT"}), ESTALE);  // what it knew went with the commit
    std::string output;
    EXPECT_TRUE(fsckClean(image, false, output)) << output;
    // An empty value, not a missing one: the entry was committed though the write failed.
    EXPECT_EQ(fileIn(image, image.volumes.front(), "C:\\BIG.BIN"), Bytes{});
    EXPECT_EQ(fileIn(image, image.volumes.front(), "C:\\R0.OLD"), patternBytes(100, 1));
    EXPECT_FALSE(fileIn(image, image.volumes.front(), "C:\\R1.TXT").has_value());
}

TEST(FatVolumeRename, AMovedFolderNamesItsNewParent) {
    for (unsigned bits : {16u, 32u}) {
        TempFolder temp;
        const DiskImage image = makeSmallVolume(temp, bits);
        putFile(image, image.volumes.front(), "C:\\BACKUP\\KEEP.TXT", patternBytes(50, 5));
        {
            FatSession session(image);
            // SUB passes through the root on its way to BACKUP, so its parent changes twice in one
            // session, and VXSERVER is renamed after SUB has left it.
            ASSERT_EQ(session.volume().rename({"VXSERVER", "SUB"}, {"SUB"}), 0);
            ASSERT_EQ(session.volume().rename({"SUB"}, {"BACKUP", "MOVED"}), 0);
            ASSERT_EQ(session.volume().rename({"VXSERVER"}, {"TOP"}), 0);
            session.commit();
        }
        std::string output;
        EXPECT_TRUE(fsckClean(image, false, output)) << bits << output;
        EXPECT_TRUE(sameFile(image, "C:\\BACKUP\\MOVED\\FILE.TXT", patternBytes(600, 4))) << bits;
        EXPECT_TRUE(sameFile(image, "C:\\TOP\\SERVER.EXE", patternBytes(5 * 512 + 100, 2))) << bits;
        const FatGeometry g = geometryOf(image.path);
        FatEntry moved, backup;
        FatSession session(image);
        ASSERT_EQ(session.volume().find({"BACKUP", "MOVED"}, moved), 0);
        ASSERT_EQ(session.volume().find({"BACKUP"}, backup), 0);
        // A folder's second entry is "..", 32 bytes into its first cluster. Bytes 26 and 27 hold
        // the low half of the parent's cluster, low byte first, so 0x34 0x12 reads as 0x1234.
        const std::string dotDot = bytesIn(image.path, g.clusterOffset(moved.firstCluster) + 32, 32);
        EXPECT_EQ(static_cast<std::uint8_t>(dotDot[26]) | static_cast<std::uint8_t>(dotDot[27]) << 8, static_cast<int>(backup.firstCluster & 0xFFFF));
    }
}

TEST(FatVolumeRoom, AFolderThatCannotGrowOnAFullVolume) {
    TempFolder temp;
    const DiskImage image = makeFatImage(temp / "full.img", 720, {"-F", "12"});
    std::map<std::string, Bytes> files;
    VolumeLayout layout{"full", 720, {}, "FAT12"};
    layout.fullFolder = true;
    layout.serverBytes = 1000;
    fillVolume(image, layout, files, temp);
    if (HasFatalFailure()) return;
    std::uint64_t freeBytes = 0, needed = 0;
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().room({}, 0, freeBytes, needed), 0);
    }
    // Sized to the free bytes reported above, so no cluster is left. The file's entry goes into
    // the root and leaves VXSERVER's full set of entries as it is.
    putFile(image, image.volumes.front(), "C:\\FILLER.BIN", patternBytes(freeBytes, 30));
    FatSession session(image);
    // room() returns 0 although the folder cannot grow: the caller must compare needed with
    // freeBytes itself. A full fixed root, by contrast, is refused with ENOSPC.
    ASSERT_EQ(session.volume().room({"VXSERVER"}, 0, freeBytes, needed), 0);
    EXPECT_EQ(freeBytes, 0u);
    EXPECT_EQ(needed, session.volume().geometry().clusterBytes());  // the folder's next cluster
    EXPECT_EQ(session.volume().create({"VXSERVER", "NEW.TXT"}), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::NoRoom);
    EXPECT_TRUE(session.changes().empty());
    // An empty file has no cluster, so one free root entry is enough.
    EXPECT_EQ(session.volume().create({"NEW.TXT"}), 0);  // the root has room of its own
}

TEST(FatVolumeAllocation, ClustersTheseChangesFreedAreNotTakenAgain) {
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, 16);
    const std::string bytes = text(patternBytes(4000, 21));
    {
        FatSession session(image);
        FatVolume& v = session.volume();
        FatEntry first, second, old;
        // The server file's first cluster is noted now, since after the removal it can no longer
        // be looked up.
        ASSERT_EQ(v.find({"VXSERVER", "SERVER.EXE"}, old), 0);
        ASSERT_EQ(v.create({"A.TMP"}), 0);
        ASSERT_EQ(v.writeAt({"A.TMP"}, 0, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(v.find({"A.TMP"}, first), 0);
        ASSERT_EQ(v.remove({"A.TMP"}), 0);
        ASSERT_EQ(v.remove({"VXSERVER", "SERVER.EXE"}), 0);
        ASSERT_EQ(v.create({"B.NEW"}), 0);
        ASSERT_EQ(v.writeAt({"B.NEW"}, 0, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(v.find({"B.NEW"}, second), 0);
        // A's eight clusters and the removed server's six lie before B's.
        EXPECT_GE(second.firstCluster, first.firstCluster + 8);
        // The two runs must not overlap: B takes eight clusters (4000 bytes at 512 each) and the
        // old server file six. With the old file at 10, B may start at 2 or from 16 on. Until the
        // commit the old file must stay readable on the device.
        EXPECT_TRUE(second.firstCluster + 8 <= old.firstCluster || second.firstCluster >= old.firstCluster + 6);
        session.commit();
    }
    std::string output;
    EXPECT_TRUE(fsckClean(image, false, output)) << output;
    EXPECT_TRUE(sameFile(image, "C:\\B.NEW", patternBytes(4000, 21)));
    EXPECT_FALSE(fileIn(image, image.volumes.front(), "C:\\A.TMP").has_value());
}

TEST(FatVolumeNames, KeptInCodePage850) {
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, 16);
    const std::string cafe = "CAF\xC3\x89.TXT", open = "\xC3\x95PEN.TXT";  // É is 0x90; Õ is 0xE5, kept as 0x05
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().create({"VXSERVER", cafe}), 0);
        ASSERT_EQ(session.volume().create({"VXSERVER", open}), 0);
        std::vector<FatEntry> listed;
        ASSERT_EQ(session.volume().list({"VXSERVER"}, listed), 0);
        ASSERT_GE(listed.size(), 2u);
        // New entries come after the older ones in the folder, so the two names are last, in the
        // order of creation.
        EXPECT_EQ(listed[listed.size() - 2].name, cafe);
        EXPECT_EQ(listed.back().name, open);
        FatEntry found;
        EXPECT_EQ(session.volume().find({"VXSERVER", open}, found), 0);
        session.commit();
    }
    const FatGeometry g = geometryOf(image.path);
    FatEntry folder;
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().find({"VXSERVER"}, folder), 0);
    }
    // The raw name is eleven bytes, eight for the name and three for the extension, padded with
    // spaces and without a dot; the test takes an offset of 0 as not found.
    EXPECT_NE(entryOffsetIn(image.path, g, folder.firstCluster, "CAF\x90    TXT"), 0u);
    // A first byte of 0xE5 marks a deleted entry, so a name that starts with that character has to
    // be stored with 0x05 or it would vanish from the folder.
    EXPECT_NE(entryOffsetIn(image.path, g, folder.firstCluster, "\x05PEN    TXT"), 0u);
    std::string output;
    EXPECT_TRUE(fsckClean(image, false, output)) << output;
}

}  // namespace
}  // namespace kedro::testing

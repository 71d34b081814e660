// The FAT layer judged by the tools of the field: volumes made by mkfs.fat over a pattern,
// filled by mtools, changed here, the held sectors written, then fsck.fat -n must find
// nothing to mend and mtools must read the new file, the renames and the attributes back,
// every file the exchange did not touch unchanged.
#include "platform/disk_image/fat_volume.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>

#include "platform/disk_image/fat_volume_fixtures.h"

namespace kedro::testing {
namespace {

// What mdir shows of a file after its name: size, date and time ("  60000 2026-12-19   5:35").
std::string shownTimes(const DiskImage& image, const std::string& mtoolsPath) {
    // Finds the file's line in the mdir listing and returns what follows the name columns, or ""
    // when there is no such line. The path must contain a slash and an extension.
    std::string output;
    // With -a hidden files are listed too; SERVER.OLD is hidden by the time its times are
    // compared.
    runFatTool("mdir", {"-a", "-i", image.path, mtoolsPath}, &output);
    // The base name alone, between the last slash and the last dot: "::/VXSERVER/SERVER.EXE" gives
    // "SERVER".
    const std::string name = mtoolsPath.substr(mtoolsPath.rfind('/') + 1, mtoolsPath.rfind('.') - mtoolsPath.rfind('/') - 1);
    const std::size_t line = output.find("\n" + name + " ");
    if (line == std::string::npos) return "";
    const std::size_t end = output.find('\n', line + 1);
    // The name takes 12 columns: 8 for the base, a space and 3 for the extension.
    return output.substr(line + 1 + 12, end - line - 1 - 12);
}

std::string today() {
    // Local time, since FAT dates carry no time zone.
    const std::time_t now = std::time(nullptr);
    char shown[16];
    std::strftime(shown, sizeof shown, "%Y-%m-%d", std::localtime(&now));
    return shown;
}

// FSInfo's free count moved by `delta`, as a program marking clusters would keep it.
void addToFreeCount(const std::string& path, const FatGeometry& g, int delta) {
    // FAT12 and FAT16 have no FSInfo sector, so there is no count to keep.
    if (g.fsInfoSector == 0) return;
    const std::uint64_t at = g.sectorOffset(g.fsInfoSector) + 488;
    const std::string bytes = bytesIn(path, at, 4);
    std::uint32_t count = 0;
    // Each byte is made unsigned first; a negative char would otherwise spread its sign over the
    // higher bytes.
    for (unsigned i = 0; i < 4; ++i) count |= std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
    // Worked out in 64 bits with a sign, so a negative delta is subtracted: 1000 with -3 gives
    // 997.
    count = static_cast<std::uint32_t>(static_cast<std::int64_t>(count) + delta);
    std::string out(4, '\0');
    for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<char>(count >> (8 * i));
    putBytesIn(path, at, out);
}

class FatVolumeExchange : public ::testing::TestWithParam<VolumeLayout> {};

// Prepares the volume with the oddities the row asks for and notes what must survive. In one
// session it then writes a new file, swaps it for SERVER.EXE, moves the old one to BACKUP and
// removes another. The device is checked before the commit, and after it the outcome is read back
// by other tools.
TEST_P(FatVolumeExchange, NewFileRenamesAndAttributesReadBackByTheToolsOfTheField) {
    const VolumeLayout& layout = GetParam();
    TempFolder temp;
    DiskImage image = makeFatImage(temp / "disk.img", layout.sectors, layout.mkfs, layout.patterned);
    if (layout.totalSectors != 0) {
        // Cuts the volume to an exact size: the 16-bit total at offset 19 is rewritten, then the
        // file and the described volume are shortened to match. 4150 is stored as 36 10. All three
        // must agree, or the volume would appear to run past its end.
        putBytesIn(image.path, 19, std::string{static_cast<char>(layout.totalSectors & 0xFF), static_cast<char>(layout.totalSectors >> 8)});
        std::filesystem::resize_file(image.path, std::uint64_t{layout.totalSectors} * 512);
        image.volumes.front().sectors = layout.totalSectors;
    }
    FatGeometry g = geometryOf(image.path);
    // Done before the volume is filled, so the files are added with mirroring already off.
    if (layout.mirroringOff) putBytesIn(image.path, 40, std::string{'\x80', '\0'});  // copy 0 alone is kept
    std::map<std::string, Bytes> files;
    fillVolume(image, layout, files, temp);
    // An ASSERT inside fillVolume leaves just that function, so its failure has to be looked for
    // here.
    if (HasFatalFailure()) return;
    // Read again, because the flags may have changed since the first reading.
    g = geometryOf(image.path);
    std::vector<std::uint32_t> bad;
    if (layout.badClusters) {
        // The next free clusters, where an allocation would go first.
        for (std::uint32_t c = 2; g.isCluster(c) && bad.size() < 3; c += 2) {
            // The step of 2 leaves the clusters between the bad ones alone, so an allocation has
            // to step over a bad cluster rather than start after a solid block.
            if (fatEntryIn(image.path, g, c) == 0) bad.push_back(c);
        }
        for (std::uint32_t c : bad) setFatEntryIn(image.path, g, c, g.fatBits == 12 ? 0xFF7 : g.fatBits == 16 ? 0xFFF7 : 0x0FFFFFF7);
        // Bad clusters aren't free, so the stored count goes down with them; otherwise fsck.fat
        // would report a wrong count.
        addToFreeCount(image.path, g, -static_cast<int>(bad.size()));
    }
    // Entry 1 keeps the clean-shutdown and no-error flags in its top bits: bits 15 and 14 on
    // FAT16, 27 and 26 on FAT32. Clearing them marks the volume dirty.
    if (layout.dirty) setFatEntryIn(image.path, g, 1, fatEntryIn(image.path, g, 1) & (g.fatBits == 16 ? 0x3FFF : 0xF3FFFFFF));
    std::vector<std::uint32_t> topBitsSet;
    if (layout.topBits) {
        FatEntry removed;
        {
            FatSession session(image);
            ASSERT_EQ(session.volume().find({"VXSERVER", "SERVER~1.TXT"}, removed), 0);
        }
        // Read while the file still exists; after its removal the chain can't be followed.
        topBitsSet = chainIn(image.path, g, removed.firstCluster);
        // Free clusters fill the list up to 200, so that entries about to be allocated carry the
        // mark as well as entries about to be freed.
        for (std::uint32_t c = 2; g.isCluster(c) && topBitsSet.size() < 200; ++c) {
            if (fatEntryIn(image.path, g, c) == 0) topBitsSet.push_back(c);
        }
        // The top four bits of a FAT32 entry are reserved and must be kept when the link changes.
        // The OR leaves the lower 28 bits, the link itself, alone.
        for (std::uint32_t c : topBitsSet) setFatEntryIn(image.path, g, c, fatEntryIn(image.path, g, c) | 0x10000000);
    }
    // Kept for the comparison at the end: the commit must not alter the flags, dirty or not.
    const std::uint32_t fatOne = fatEntryIn(image.path, g, 1, g.activeFat);
    const std::string inactiveCopy = layout.mirroringOff ? bytesIn(image.path, g.fatOffset(1), g.fatBytes()) : "";

    const Bytes server = files.at("C:\\VXSERVER\\SERVER.EXE");
    Bytes fresh = patternBytes(layout.newBytes, 99);
    const std::size_t gapFrom = 5000, gapTo = 9000;
    std::fill(fresh.begin() + gapFrom, fresh.begin() + gapTo, 0);  // never written: must read as zeros
    const std::string freshText = text(fresh);
    const std::string serverTimes = shownTimes(image, "::/VXSERVER/SERVER.EXE");
    // Two failed lookups would both give "" and compare equal later, so an empty result ends the
    // test now.
    ASSERT_NE(serverTimes, "");
    // Taken before the writes, because the test may run across midnight; either day is accepted
    // below.
    const std::string dayBefore = today();
    {
        FatSession session(image);
        ASSERT_EQ(session.openError(), 0);
        FatVolume& volume = session.volume();
        EXPECT_EQ(volume.typeName(), layout.type);
        // 0 means the row doesn't fix a cluster count.
        if (layout.clusters != 0) {
            EXPECT_EQ(volume.geometry().clusterCount, layout.clusters);
        }

        FatEntry entry;
        ASSERT_EQ(volume.find({"VXSERVER", "SERVER.EXE"}, entry), 0);
        EXPECT_EQ(entry.size, server.size());
        std::string back(server.size(), '\0');
        // Pieces of 1777 bytes don't line up with sectors, so later reads begin in the middle of
        // one. The final request reaches past the buffer's end and relies on read stopping at the
        // end of the file.
        for (std::size_t at = 0, got = 0; at < back.size(); at += got) {
            ASSERT_EQ(volume.read({"VXSERVER", "SERVER.EXE"}, at, back.data() + at, 1777, got), 0);
            // A read of nothing would keep the loop from ever moving on.
            ASSERT_GT(got, 0u);
        }
        EXPECT_EQ(back, text(server));
        std::vector<FatEntry> listed;
        ASSERT_EQ(volume.list({"VXSERVER"}, listed), 0);
        std::vector<std::string> names;
        for (const FatEntry& e : listed) names.push_back(e.name);
        // Names come in folder order, and files with long names appear under their short ones.
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
                  (std::vector<std::string>{"CONFIG.SYS", "SERVER~1.TXT", "SERVER.EXE", "SERVER~2.TXT", "AFTER.DAT"}));

        std::uint64_t freeBytes = 0, needed = 0;
        ASSERT_EQ(volume.room({"VXSERVER"}, fresh.size(), freeBytes, needed), 0);
        const std::uint64_t cluster = volume.geometry().clusterBytes();
        // A file of 300001 bytes in clusters of 512 needs 587 of them, 300544 bytes. A full folder
        // must grow by one more cluster to hold the new entry.
        EXPECT_EQ(needed, (fresh.size() + cluster - 1) / cluster * cluster + (layout.fullFolder ? cluster : 0));
        EXPECT_GT(freeBytes, needed);

        ASSERT_EQ(volume.create({"VXSERVER", "SERVER.NEW"}), 0);
        // In pieces as a copy writes, one of them over bytes already written, and a gap.
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, 0, freshText.data(), 1000), 0);
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, 1000, freshText.data() + 1000, gapFrom - 1000), 0);
        // Begins 4000 bytes past the current end, which leaves the gap from 5000 to 9000
        // unwritten.
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, gapTo, freshText.data() + gapTo, fresh.size() - gapTo), 0);
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, 300, freshText.data() + 300, 700), 0);
        std::string newBack(fresh.size(), '\0');
        std::size_t got = 0;
        // Asks for 10 bytes more than the file has; the count must stop at its size.
        ASSERT_EQ(volume.read({"VXSERVER", "SERVER.NEW"}, 0, newBack.data(), newBack.size() + 10, got), 0);
        EXPECT_EQ(got, fresh.size());
        EXPECT_EQ(newBack, freshText);
        // Until the commit the device holds the old volume (new bytes only in free clusters).
        std::string output;
        // With mirroring off the two FAT copies may differ, which fsck.fat would report, so the
        // check is left out for that row.
        EXPECT_TRUE(layout.mirroringOff || fsckClean(image, layout.dirty, output)) << output;
        EXPECT_TRUE(sameFile(image, "C:\\VXSERVER\\SERVER.EXE", server));
        EXPECT_FALSE(fileIn(image, image.volumes.front(), "C:\\VXSERVER\\SERVER.NEW").has_value());

        // The old file has to leave first, so that its name is free for the new one.
        ASSERT_EQ(volume.rename({"VXSERVER", "SERVER.EXE"}, {"BACKUP", "SERVER.OLD"}), 0);
        ASSERT_EQ(volume.rename({"VXSERVER", "SERVER.NEW"}, {"VXSERVER", "SERVER.EXE"}), 0);
        ASSERT_EQ(volume.rename({"VXSERVER", "SERVER~2.TXT"}, {"VXSERVER", "NOTES.TXT"}), 0);  // its long name goes
        ASSERT_EQ(volume.setAttributes({"BACKUP", "SERVER.OLD"}, kReadOnly | kHidden), 0);
        // Set by the new name, so it must follow the rename. The attributes given replace the old
        // ones, as the listings below show.
        ASSERT_EQ(volume.setAttributes({"VXSERVER", "SERVER.EXE"}, kSystem | kArchive), 0);
        ASSERT_EQ(volume.remove({"VXSERVER", "SERVER~1.TXT"}), 0);
        for (const auto& run : session.changes().dataRuns()) {
            // Turns a byte offset into a cluster number: 1024 bytes into the data area, with
            // clusters of 512, is cluster 4. The loop then covers each cluster the run touches.
            for (std::uint32_t c = static_cast<std::uint32_t>((run.offset - g.dataOffset()) / cluster + 2);
                 g.clusterOffset(c) < run.end(); ++c) {
                // Data already written must lie in clusters that the FAT on the device still calls
                // free, in each copy. If the session ended here, no old file would have lost a
                // byte.
                for (std::uint32_t copy = 0; copy < g.fatCount; ++copy) EXPECT_EQ(fatEntryIn(image.path, g, c, copy) & 0x0FFFFFFF, 0u) << c;
            }
        }
        // Until this call the folder and FAT changes are held in memory; now they reach the image.
        session.commit();
    }
    std::string output;
    EXPECT_TRUE(layout.mirroringOff || fsckClean(image, layout.dirty, output)) << output;
    EXPECT_TRUE(sameFile(image, "C:\\VXSERVER\\SERVER.EXE", fresh));
    EXPECT_TRUE(sameFile(image, "C:\\BACKUP\\SERVER.OLD", server));
    // The columns are archive, system, hidden and read-only, with a space for one that is off.
    EXPECT_EQ(attributesOf(image, image.volumes.front(), "C:\\BACKUP\\SERVER.OLD"), "  HR");
    EXPECT_EQ(shownTimes(image, "::/BACKUP/SERVER.OLD"), serverTimes);  // a move keeps the times
    const std::string newTimes = shownTimes(image, "::/VXSERVER/SERVER.EXE");
    EXPECT_TRUE(newTimes.find(dayBefore) != std::string::npos || newTimes.find(today()) != std::string::npos) << newTimes;
    EXPECT_EQ(attributesOf(image, image.volumes.front(), "C:\\VXSERVER\\SERVER.EXE"), "AS  ");
    files.erase("C:\\VXSERVER\\SERVER.EXE");
    files.erase("C:\\VXSERVER\\Server Log.txt");
    // Copied before the long name is erased: the content stays the same and just the name changes.
    files["C:\\VXSERVER\\NOTES.TXT"] = files.at("C:\\VXSERVER\\Server Notes.txt");
    files.erase("C:\\VXSERVER\\Server Notes.txt");
    for (const auto& [path, bytes] : files) EXPECT_TRUE(sameFile(image, path, bytes)) << path;
    const std::vector<std::string> names = namesIn(image, image.volumes.front(), "C:\\VXSERVER");
    // The old long names went with their entries: none is left over another name.
    const auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has("CONFIG.SYS") && has("NOTES.TXT") && has("AFTER.DAT") && has("SERVER.EXE")) << ::testing::PrintToString(names);
    EXPECT_FALSE(has("Server Log.txt") || has("Server Notes.txt") || has("SERVER~1.TXT") || has("SERVER.NEW")) << ::testing::PrintToString(names);
    EXPECT_EQ(namesIn(image, image.volumes.front(), "C:\\")[1], "Read Me First.txt");  // another's long name kept
    // The bad marks must outlast the exchange: those clusters are neither handed out nor set free.
    for (std::uint32_t c : bad) EXPECT_EQ(fatEntryIn(image.path, g, c) & 0x0FFFFFFF, g.fatBits == 12 ? 0xFF7u : g.fatBits == 16 ? 0xFFF7u : 0x0FFFFFF7u);
    EXPECT_EQ(fatEntryIn(image.path, g, 1, g.activeFat), fatOne);
    {
        // The last sector of the new file is padded with zeros, not left with the pattern.
        FatEntry made;
        FatSession session(image);
        ASSERT_EQ(session.volume().find({"VXSERVER", "SERVER.EXE"}, made), 0);
        const std::vector<std::uint32_t> chain = chainIn(image.path, g, made.firstCluster);
        ASSERT_EQ(chain.size(), (fresh.size() + g.clusterBytes() - 1) / g.clusterBytes());
        const std::uint64_t within = fresh.size() % g.clusterBytes();
        // Padding reaches to the end of the sector, not of the cluster. 300001 bytes leave 481 in
        // the last sector, so 31 zeros follow; the outer remainder gives 0 when the file ends
        // exactly on a sector.
        const std::size_t tail = static_cast<std::size_t>((512 - within % 512) % 512);
        EXPECT_EQ(bytesIn(image.path, g.clusterOffset(chain.back()) + within, tail), std::string(tail, '\0'));
    }
    // The mark must survive both on entries that were freed and on entries given to the new file.
    for (std::uint32_t c : topBitsSet) EXPECT_EQ(fatEntryIn(image.path, g, c) >> 28, 1u) << c;
    if (layout.mirroringOff) {
        // The copy not in use must stay byte for byte as it was, even though the active one
        // changed.
        EXPECT_EQ(bytesIn(image.path, g.fatOffset(1), g.fatBytes()), inactiveCopy);
    }
}

const std::vector<std::string> kSmallClusters{"-s", "1"};

// The number of clusters decides the FAT width, so four rows sit on the borders: 4084 is FAT12,
// 4085 and 65524 are FAT16, 65525 is FAT32. The 4085 row is cut to 4150 sectors: less 1 reserved,
// two FATs of 16 and 32 for the root, that leaves 4085 of one sector each.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FatVolumeExchange,
    ::testing::Values(
        VolumeLayout{"Floppy144", 2880, {"-F", "12"}, "FAT12", 0, ~0ull, 0, true, false, false, true},
        VolumeLayout{"Floppy360", 720, {"-F", "12"}, "FAT12", 0, ~0ull, 0, false, false, false, false, 40000, 50001},
        VolumeLayout{"Fat16SmallClusters", 32768, {"-F", "16", "-s", "1"}, "FAT16", 0, ~0ull, 0, true, true, false, true, 200000, 300001, 1536 * 1024},
        VolumeLayout{"Fat16LargeClusters", 270336, {"-F", "16", "-s", "64"}, "FAT16", 0, 8u << 20, 0, false, false, false, false, 200000, 300001, 1536 * 1024},
        VolumeLayout{"Fat32SmallClusters", 81920, {"-F", "32", "-s", "1"}, "FAT32", 0, ~0ull, 0, true, true, false, true, 200000, 300001, 1536 * 1024, true},
        VolumeLayout{"Fat32LargeClusters", 4200448, {"-F", "32", "-s", "64"}, "FAT32", 0, 8u << 20, 0, true, false, false, false, 200000, 300001, 1536 * 1024},
        VolumeLayout{"Fat32MirroringOff", 81920, {"-F", "32", "-s", "1"}, "FAT32", 0, ~0ull, 0, false, false, true, false, 100000, 150001},
        VolumeLayout{"Fat12At4084Clusters", 4141, {"-F", "12", "-s", "1", "-a", "-r", "512"}, "FAT12", 4084, ~0ull, 0, true, false, false, false, 100000, 150001},
        VolumeLayout{"Fat16At4085Clusters", 4152, {"-F", "16", "-s", "1", "-a", "-r", "512"}, "FAT16", 4085, ~0ull, 4150, false, false, false, false, 100000, 150001},
        VolumeLayout{"Fat16At65524Clusters", 66069, {"-F", "16", "-s", "1", "-a", "-r", "512"}, "FAT16", 65524, ~0ull, 0, false, true, false, false, 100000, 150001},
        VolumeLayout{"Fat32At65525Clusters", 66581, {"-F", "32", "-s", "1", "-a"}, "FAT32", 65525, ~0ull, 0, false, false, false, false, 100000, 150001}),
    [](const ::testing::TestParamInfo<VolumeLayout>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace kedro::testing

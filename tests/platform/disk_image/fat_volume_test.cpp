// The FAT layer judged by the tools of the field: volumes made by mkfs.fat over a pattern,
// filled by mtools, changed here, the held sectors written, then fsck.fat -n must find
// nothing to mend and mtools must read the new file, the renames and the attributes back,
// every file the exchange did not touch unchanged.
#include "platform/disk_image/fat_volume.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>

#include "support/fat_test_volume.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

constexpr std::uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchive = 0x20;

// One volume of the table: how mkfs.fat makes it and what else it holds.
struct Layout {
    const char* name;
    std::uint64_t sectors;
    std::vector<std::string> mkfs;
    const char* type;
    std::uint32_t clusters = 0;        // exactly this many where the type's edge is tested
    std::uint64_t patterned = ~0ull;   // the pattern over the first bytes only: a large sparse file
    std::uint16_t totalSectors = 0;    // the boot sector's count cut to this after mkfs.fat
    bool badClusters = false;          // clusters marked bad where the new file would go
    bool dirty = false;                // FAT[1]'s clean bits cleared
    bool mirroringOff = false;         // FAT32 keeping copy 1 alone
    bool fullFolder = false;           // the new file's folder has no free entry: it must grow
    // newBytes must be above 9000: the exchange leaves bytes 5000 to 8999 of the new file
    // unwritten and writes the rest behind them. A bigBytes of 0 means no BIG.BIN.
    std::size_t serverBytes = 60000, newBytes = 70001, bigBytes = 0;
    // The rows below fill the fields by position, so a new field belongs at the end; one put in
    // the middle would shift the values of each row that reaches it.
    bool topBits = false;  // FAT32's reserved top bits set in the removed file's chain and free entries
};

std::ostream& operator<<(std::ostream& out, const Layout& layout) { return out << layout.name; }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool sameFile(const DiskImage& image, const std::string& dosPath, const Bytes& expected) {
    // A file that cannot be read gives no value and so differs even from an empty `expected`.
    const std::optional<Bytes> got = fileIn(image, image.volumes.front(), dosPath);
    return got.has_value() && *got == expected;
}

// fsck.fat finds nothing to mend; on a volume marked dirty, nothing but that mark.
// What mdir shows of a file after its name: size, date and time ("  60000 2026-12-19   5:35").
std::string shownTimes(const DiskImage& image, const std::string& mtoolsPath) {
    std::string output;
    runFatTool("mdir", {"-a", "-i", image.path, mtoolsPath}, &output);
    // The base name without its extension: for "::/VXSERVER/SERVER.EXE" this is "SERVER". The path
    // must have a slash and, after the last one, a dot.
    const std::string name = mtoolsPath.substr(mtoolsPath.rfind('/') + 1, mtoolsPath.rfind('.') - mtoolsPath.rfind('/') - 1);
    const std::size_t line = output.find("\n" + name + " ");
    if (line == std::string::npos) return "";
    const std::size_t end = output.find('\n', line + 1);
    // `line` is the offset of the line end before the entry, so one is added to skip it; the next
    // 12 characters are the name padded to eight, a blank and the three letters of the extension.
    return output.substr(line + 1 + 12, end - line - 1 - 12);
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    char shown[16];
    std::strftime(shown, sizeof shown, "%Y-%m-%d", std::localtime(&now));
    return shown;
}

bool fsckClean(const DiskImage& image, bool dirty, std::string& output) {
    const int status = runFatTool("fsck.fat", {"-n", image.path}, &output);
    if (!dirty) return status == 0;
    std::string rest = output;
    // On a dirty volume the output decides instead of the exit status. Both messages must be there
    // and are cut out once; after that four line ends may remain, so one more complaint from
    // fsck.fat fails the count.
    for (const std::string line : {"Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\n",
                                    " Automatically removing dirty bit.\n"}) {
        const std::size_t at = rest.find(line);
        if (at == std::string::npos) return false;
        rest.erase(at, line.size());
    }
    return rest.find("\nLeaving filesystem unchanged.\n") != std::string::npos &&
           std::count(rest.begin(), rest.end(), '\n') == 4;
}

// FSInfo's free count moved by `delta`, as a program marking clusters would keep it.
void addToFreeCount(const std::string& path, const FatGeometry& g, int delta) {
    if (g.fsInfoSector == 0) return;
    // The free count lies at byte 488 of the FSInfo sector, four bytes, low byte first.
    const std::uint64_t at = g.sectorOffset(g.fsInfoSector) + 488;
    const std::string bytes = bytesIn(path, at, 4);
    std::uint32_t count = 0;
    // The cast to an unsigned byte comes first: a plain char of 0xF0 may be negative, and widening
    // it would set the bits above its own eight.
    for (unsigned i = 0; i < 4; ++i) count |= std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << (8 * i);
    // The sum is made in 64 signed bits so that a negative delta subtracts: 1000 with a delta of
    // -3 gives 997.
    count = static_cast<std::uint32_t>(static_cast<std::int64_t>(count) + delta);
    std::string out(4, '\0');
    for (unsigned i = 0; i < 4; ++i) out[i] = static_cast<char>(count >> (8 * i));
    putBytesIn(path, at, out);
}

// A lived-in volume: files before, between and after the server file, a fragmented one,
// long names beside it, perhaps a large one; `files` names each with its bytes.
void fillVolume(const DiskImage& image, const Layout& layout, std::map<std::string, Bytes>& files, const TempFolder& temp) {
    const Volume& v = image.volumes.front();
    const std::size_t cluster = geometryOf(image.path).clusterBytes();
    const auto put = [&](const std::string& path, Bytes bytes) {
        // Stored first and recorded second, because the bytes are moved into the map.
        putFile(image, v, path, bytes);
        files[path] = std::move(bytes);
    };
    put("C:\\BEFORE.TXT", patternBytes(3000, 1));
    put("C:\\Read Me First.txt", patternBytes(700, 2));
    put("C:\\FRAG1.DAT", patternBytes(2 * cluster, 3));
    put("C:\\HOLE.DAT", patternBytes(3 * cluster, 4));
    put("C:\\FRAG2.DAT", patternBytes(cluster, 5));
    // Leaves three free clusters between FRAG1.DAT and FRAG2.DAT. The six clusters of FRAGMENT.DAT
    // fill them and go on with three behind FRAG2.DAT, which gives a chain in two pieces.
    ASSERT_EQ(runFatTool("mdel", {"-i", image.path, "::/HOLE.DAT"}), 0);
    files.erase("C:\\HOLE.DAT");
    put("C:\\FRAGMENT.DAT", patternBytes(6 * cluster, 6));  // into the hole, then on after FRAG2
    put("C:\\VXSERVER\\CONFIG.SYS", patternBytes(300, 7));
    // This name and "Server Notes.txt" do not fit 8.3, so each also gets a short one. Stored in
    // this order they become SERVER~1.TXT and SERVER~2.TXT, the names by which the exchange finds
    // them.
    put("C:\\VXSERVER\\Server Log.txt", patternBytes(2000, 8));
    put("C:\\VXSERVER\\SERVER.EXE", patternBytes(layout.serverBytes, 9));
    put("C:\\VXSERVER\\Server Notes.txt", patternBytes(900, 10));
    put("C:\\VXSERVER\\AFTER.DAT", patternBytes(5000, 11));
    put("C:\\BACKUP\\KEEP.TXT", patternBytes(100, 12));
    if (layout.bigBytes > 0) put("C:\\BIG.BIN", patternBytes(layout.bigBytes, 13));
    put("C:\\LAST.TXT", patternBytes(1234, 14));
    if (!layout.fullFolder) return;
    // As many small files as the folder has free entries left in its clusters.
    const FatGeometry g = geometryOf(image.path);
    FatEntry folder;
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().find({"VXSERVER"}, folder), 0);
    }
    std::size_t used = 0, slots = 0;
    for (std::uint32_t c : chainIn(image.path, g, folder.firstCluster)) {
        const std::string bytes = bytesIn(image.path, g.clusterOffset(c), g.clusterBytes());
        // Entries are 32 bytes and a first byte of 0 marks one never used. Long names need entries
        // of their own: "Server Log.txt" has 14 characters at 13 per entry and so takes two, and a
        // third for its short name.
        for (std::size_t i = 0; i < bytes.size(); i += 32, ++slots) used += bytes[i] != 0 ? 1u : 0u;
    }
    std::vector<std::string> arguments{"-i", image.path};
    for (std::size_t i = used; i < slots; ++i) {
        // A name such as F11.TXT is a plain 8.3 name and takes exactly one entry, so the loop
        // fills the free slots one for one.
        const std::string name = "F" + std::to_string(i) + ".TXT";
        const Bytes bytes = patternBytes(40 + i, static_cast<unsigned>(i));
        ASSERT_TRUE(samples::writeFile(temp / name, bytes));
        arguments.push_back(temp / name);
        files["C:\\VXSERVER\\" + name] = bytes;
    }
    arguments.push_back("::/VXSERVER/");
    ASSERT_EQ(runFatTool("mcopy", arguments), 0);
    // The chain must still have the slots counted before. Had mcopy added a cluster, the folder
    // would have free entries again and the new file would not make it grow.
    ASSERT_EQ(chainIn(image.path, g, folder.firstCluster).size() * g.clusterBytes() / 32, slots) << "the folder grew already";
}

class FatVolumeExchange : public ::testing::TestWithParam<Layout> {};

// One exchange from end to end: the volume is made, filled and marked as the row asks, a new
// server file is written beside the old one, the two are swapped by renames, and the commit writes
// the held sectors. What must survive is noted before the session and compared after it.
TEST_P(FatVolumeExchange, NewFileRenamesAndAttributesReadBackByTheToolsOfTheField) {
    const Layout& layout = GetParam();
    TempFolder temp;
    DiskImage image = makeFatImage(temp / "disk.img", layout.sectors, layout.mkfs, layout.patterned);
    if (layout.totalSectors != 0) {
        // Bytes 19 and 20 of the boot sector hold the 16-bit sector count, low byte first: 4150 is
        // 0x1036 and is stored as 0x36 0x10. The file and the volume's own count are cut to match,
        // since a boot sector that claims more than the volume has is refused on opening.
        putBytesIn(image.path, 19, std::string{static_cast<char>(layout.totalSectors & 0xFF), static_cast<char>(layout.totalSectors >> 8)});
        std::filesystem::resize_file(image.path, std::uint64_t{layout.totalSectors} * 512);
        image.volumes.front().sectors = layout.totalSectors;
    }
    FatGeometry g = geometryOf(image.path);
    // Bytes 40 and 41 hold FAT32's flags, here 0x0080: bit 7 turns mirroring off and the low bits
    // name the copy in use.
    if (layout.mirroringOff) putBytesIn(image.path, 40, std::string{'\x80', '\0'});  // copy 0 alone is kept
    std::map<std::string, Bytes> files;
    fillVolume(image, layout, files, temp);
    if (HasFatalFailure()) return;
    g = geometryOf(image.path);
    std::vector<std::uint32_t> bad;
    if (layout.badClusters) {
        // The next free clusters, where an allocation would go first.
        for (std::uint32_t c = 2; g.isCluster(c) && bad.size() < 3; c += 2) {
            // The clusters taken are at least two apart, so the new file's chain may have to step
            // around them one at a time.
            if (fatEntryIn(image.path, g, c) == 0) bad.push_back(c);
        }
        for (std::uint32_t c : bad) setFatEntryIn(image.path, g, c, g.fatBits == 12 ? 0xFF7 : g.fatBits == 16 ? 0xFFF7 : 0x0FFFFFF7);
        // Bad clusters are not free, so the count must fall with them or fsck.fat would find a
        // difference of this test's own making.
        addToFreeCount(image.path, g, -static_cast<int>(bad.size()));
    }
    // The clean and no-error bits are the top two of FAT[1]: bits 15 and 14 on FAT16, bits 27 and
    // 26 on FAT32. The masks clear both and keep the rest.
    if (layout.dirty) setFatEntryIn(image.path, g, 1, fatEntryIn(image.path, g, 1) & (g.fatBits == 16 ? 0x3FFF : 0xF3FFFFFF));
    std::vector<std::uint32_t> topBitsSet;
    if (layout.topBits) {
        FatEntry removed;
        {
            FatSession session(image);
            ASSERT_EQ(session.volume().find({"VXSERVER", "SERVER~1.TXT"}, removed), 0);
        }
        topBitsSet = chainIn(image.path, g, removed.firstCluster);
        for (std::uint32_t c = 2; g.isCluster(c) && topBitsSet.size() < 200; ++c) {
            if (fatEntryIn(image.path, g, c) == 0) topBitsSet.push_back(c);
        }
        // Bit 28 lies above the 28 bits that hold a FAT32 cluster number. A reader that does not
        // mask it would take a free entry, now 0x10000000, for one in use.
        for (std::uint32_t c : topBitsSet) setFatEntryIn(image.path, g, c, fatEntryIn(image.path, g, c) | 0x10000000);
    }
    // Noted after the dirty bits were cleared, so the later comparison shows that the exchange
    // neither set nor cleared the mark.
    const std::uint32_t fatOne = fatEntryIn(image.path, g, 1, g.activeFat);
    const std::string inactiveCopy = layout.mirroringOff ? bytesIn(image.path, g.fatOffset(1), g.fatBytes()) : "";

    const Bytes server = files.at("C:\\VXSERVER\\SERVER.EXE");
    Bytes fresh = patternBytes(layout.newBytes, 99);
    const std::size_t gapFrom = 5000, gapTo = 9000;
    // With 512-byte clusters the gap starts inside the tenth cluster of the file and ends inside
    // the eighteenth, so two clusters are partly and seven wholly unwritten. The volume was made
    // over a pattern, which would show if they were not zeroed.
    std::fill(fresh.begin() + gapFrom, fresh.begin() + gapTo, 0);  // never written: must read as zeros
    const std::string freshText = text(fresh);
    const std::string serverTimes = shownTimes(image, "::/VXSERVER/SERVER.EXE");
    // An empty answer means that mdir's line was not found; two empty answers would compare as
    // equal later.
    ASSERT_NE(serverTimes, "");
    const std::string dayBefore = today();
    {
        FatSession session(image);
        ASSERT_EQ(session.openError(), 0);
        FatVolume& volume = session.volume();
        EXPECT_EQ(volume.typeName(), layout.type);
        if (layout.clusters != 0) {
            EXPECT_EQ(volume.geometry().clusterCount, layout.clusters);
        }

        FatEntry entry;
        ASSERT_EQ(volume.find({"VXSERVER", "SERVER.EXE"}, entry), 0);
        EXPECT_EQ(entry.size, server.size());
        std::string back(server.size(), '\0');
        // Reads in pieces of 1777 bytes start at changing places within sectors and clusters; the
        // second starts at 1777, 241 bytes into the fourth sector.
        for (std::size_t at = 0, got = 0; at < back.size(); at += got) {
            ASSERT_EQ(volume.read({"VXSERVER", "SERVER.EXE"}, at, back.data() + at, 1777, got), 0);
            // `at` advances by `got`, so a read of nothing would loop for good.
            ASSERT_GT(got, 0u);
        }
        EXPECT_EQ(back, text(server));
        std::vector<FatEntry> listed;
        ASSERT_EQ(volume.list({"VXSERVER"}, listed), 0);
        std::vector<std::string> names;
        // list() gives short names in the order of the folder's entries. The first five are
        // compared because a folder that was filled up holds more files after them.
        for (const FatEntry& e : listed) names.push_back(e.name);
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
                  (std::vector<std::string>{"CONFIG.SYS", "SERVER~1.TXT", "SERVER.EXE", "SERVER~2.TXT", "AFTER.DAT"}));

        std::uint64_t freeBytes = 0, needed = 0;
        ASSERT_EQ(volume.room({"VXSERVER"}, fresh.size(), freeBytes, needed), 0);
        const std::uint64_t cluster = volume.geometry().clusterBytes();
        // Whole clusters, and one more when the folder must grow. For 70001 bytes and 512-byte
        // clusters that is 137 clusters or 70144 bytes, and 70656 with the folder's.
        EXPECT_EQ(needed, (fresh.size() + cluster - 1) / cluster * cluster + (layout.fullFolder ? cluster : 0));
        EXPECT_GT(freeBytes, needed);

        ASSERT_EQ(volume.create({"VXSERVER", "SERVER.NEW"}), 0);
        // In pieces as a copy writes, one of them over bytes already written, and a gap.
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, 0, freshText.data(), 1000), 0);
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, 1000, freshText.data() + 1000, gapFrom - 1000), 0);
        // Starts 4000 bytes past the end of the file so far (5000), so the write has to allocate
        // and zero what lies between.
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, gapTo, freshText.data() + gapTo, fresh.size() - gapTo), 0);
        ASSERT_EQ(volume.writeAt({"VXSERVER", "SERVER.NEW"}, 300, freshText.data() + 300, 700), 0);
        std::string newBack(fresh.size(), '\0');
        std::size_t got = 0;
        // Asks for ten bytes more than the file has, so `got` must stop at its size. The session
        // reads back what it has not yet committed.
        ASSERT_EQ(volume.read({"VXSERVER", "SERVER.NEW"}, 0, newBack.data(), newBack.size() + 10, got), 0);
        EXPECT_EQ(got, fresh.size());
        EXPECT_EQ(newBack, freshText);
        // Until the commit the device holds the old volume (new bytes only in free clusters).
        std::string output;
        // fsck.fat is not asked where mirroring is off, because the second copy is then left
        // behind on purpose.
        EXPECT_TRUE(layout.mirroringOff || fsckClean(image, layout.dirty, output)) << output;
        EXPECT_TRUE(sameFile(image, "C:\\VXSERVER\\SERVER.EXE", server));
        EXPECT_FALSE(fileIn(image, image.volumes.front(), "C:\\VXSERVER\\SERVER.NEW").has_value());

        // The old file leaves the name first: a rename onto an existing file is refused with
        // EEXIST.
        ASSERT_EQ(volume.rename({"VXSERVER", "SERVER.EXE"}, {"BACKUP", "SERVER.OLD"}), 0);
        ASSERT_EQ(volume.rename({"VXSERVER", "SERVER.NEW"}, {"VXSERVER", "SERVER.EXE"}), 0);
        ASSERT_EQ(volume.rename({"VXSERVER", "SERVER~2.TXT"}, {"VXSERVER", "NOTES.TXT"}), 0);  // its long name goes
        ASSERT_EQ(volume.setAttributes({"BACKUP", "SERVER.OLD"}, kReadOnly | kHidden), 0);
        ASSERT_EQ(volume.setAttributes({"VXSERVER", "SERVER.EXE"}, kSystem | kArchive), 0);
        ASSERT_EQ(volume.remove({"VXSERVER", "SERVER~1.TXT"}), 0);
        for (const auto& run : session.changes().dataRuns()) {
            // Turns a byte offset into a cluster number. Numbering starts at 2, so with 512-byte
            // clusters a run 1024 bytes into the data area starts at cluster 4. Until the commit
            // such a cluster must still be marked free in each FAT copy.
            for (std::uint32_t c = static_cast<std::uint32_t>((run.offset - g.dataOffset()) / cluster + 2);
                 g.clusterOffset(c) < run.end(); ++c) {
                for (std::uint32_t copy = 0; copy < g.fatCount; ++copy) EXPECT_EQ(fatEntryIn(image.path, g, c, copy) & 0x0FFFFFFF, 0u) << c;
            }
        }
        session.commit();
    }
    std::string output;
    EXPECT_TRUE(layout.mirroringOff || fsckClean(image, layout.dirty, output)) << output;
    EXPECT_TRUE(sameFile(image, "C:\\VXSERVER\\SERVER.EXE", fresh));
    EXPECT_TRUE(sameFile(image, "C:\\BACKUP\\SERVER.OLD", server));
    EXPECT_EQ(attributesOf(image, image.volumes.front(), "C:\\BACKUP\\SERVER.OLD"), "  HR");
    EXPECT_EQ(shownTimes(image, "::/BACKUP/SERVER.OLD"), serverTimes);  // a move keeps the times
    const std::string newTimes = shownTimes(image, "::/VXSERVER/SERVER.EXE");
    // The run may pass midnight, so the date from before the exchange and the one of now are both
    // accepted.
    EXPECT_TRUE(newTimes.find(dayBefore) != std::string::npos || newTimes.find(today()) != std::string::npos) << newTimes;
    EXPECT_EQ(attributesOf(image, image.volumes.front(), "C:\\VXSERVER\\SERVER.EXE"), "AS  ");
    // The map is brought to the state the volume should have, so that the loop below can check
    // what remains. SERVER.EXE and SERVER.OLD were compared above.
    files.erase("C:\\VXSERVER\\SERVER.EXE");
    files.erase("C:\\VXSERVER\\Server Log.txt");
    files["C:\\VXSERVER\\NOTES.TXT"] = files.at("C:\\VXSERVER\\Server Notes.txt");
    files.erase("C:\\VXSERVER\\Server Notes.txt");
    for (const auto& [path, bytes] : files) EXPECT_TRUE(sameFile(image, path, bytes)) << path;
    const std::vector<std::string> names = namesIn(image, image.volumes.front(), "C:\\VXSERVER");
    // The old long names went with their entries: none is left over another name.
    const auto has = [&](const char* name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    EXPECT_TRUE(has("CONFIG.SYS") && has("NOTES.TXT") && has("AFTER.DAT") && has("SERVER.EXE")) << ::testing::PrintToString(names);
    EXPECT_FALSE(has("Server Log.txt") || has("Server Notes.txt") || has("SERVER~1.TXT") || has("SERVER.NEW")) << ::testing::PrintToString(names);
    // Index 1 because it was the second file stored in the root.
    EXPECT_EQ(namesIn(image, image.volumes.front(), "C:\\")[1], "Read Me First.txt");  // another's long name kept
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
        // Bytes from the end of the file to the end of its sector. For 70001 bytes and 512-byte
        // clusters `within` is 369 and `tail` 143; the outer remainder makes `tail` 0 when the
        // file ends on a sector boundary.
        const std::size_t tail = static_cast<std::size_t>((512 - within % 512) % 512);
        EXPECT_EQ(bytesIn(image.path, g.clusterOffset(chain.back()) + within, tail), std::string(tail, '\0'));
    }
    // Whether an entry was freed, taken or left alone, its reserved bits must stay.
    for (std::uint32_t c : topBitsSet) EXPECT_EQ(fatEntryIn(image.path, g, c) >> 28, 1u) << c;
    if (layout.mirroringOff) {
        EXPECT_EQ(bytesIn(image.path, g.fatOffset(1), g.fatBytes()), inactiveCopy);
    }
}

const std::vector<std::string> kSmallClusters{"-s", "1"};

// The edge rows have sector counts that come out at an exact number of one-sector clusters.
// Fat12At4084Clusters: 4141 less 1 reserved sector, two FATs of 12 and 32 root sectors leaves
// 4084. Below 4085 clusters a volume is FAT12, below 65525 FAT16, from there on FAT32.
// Fat16At4085Clusters needs 4150 sectors and is made with 4152, then cut. The two rows with 64
// sectors per cluster have the pattern over the first 8 MiB alone.
INSTANTIATE_TEST_SUITE_P(
    Volumes, FatVolumeExchange,
    ::testing::Values(
        Layout{"Floppy144", 2880, {"-F", "12"}, "FAT12", 0, ~0ull, 0, true, false, false, true},
        Layout{"Floppy360", 720, {"-F", "12"}, "FAT12", 0, ~0ull, 0, false, false, false, false, 40000, 50001},
        Layout{"Fat16SmallClusters", 32768, {"-F", "16", "-s", "1"}, "FAT16", 0, ~0ull, 0, true, true, false, true, 200000, 300001, 1536 * 1024},
        Layout{"Fat16LargeClusters", 270336, {"-F", "16", "-s", "64"}, "FAT16", 0, 8u << 20, 0, false, false, false, false, 200000, 300001, 1536 * 1024},
        Layout{"Fat32SmallClusters", 81920, {"-F", "32", "-s", "1"}, "FAT32", 0, ~0ull, 0, true, true, false, true, 200000, 300001, 1536 * 1024, true},
        Layout{"Fat32LargeClusters", 4200448, {"-F", "32", "-s", "64"}, "FAT32", 0, 8u << 20, 0, true, false, false, false, 200000, 300001, 1536 * 1024},
        Layout{"Fat32MirroringOff", 81920, {"-F", "32", "-s", "1"}, "FAT32", 0, ~0ull, 0, false, false, true, false, 100000, 150001},
        Layout{"Fat12At4084Clusters", 4141, {"-F", "12", "-s", "1", "-a", "-r", "512"}, "FAT12", 4084, ~0ull, 0, true, false, false, false, 100000, 150001},
        Layout{"Fat16At4085Clusters", 4152, {"-F", "16", "-s", "1", "-a", "-r", "512"}, "FAT16", 4085, ~0ull, 4150, false, false, false, false, 100000, 150001},
        Layout{"Fat16At65524Clusters", 66069, {"-F", "16", "-s", "1", "-a", "-r", "512"}, "FAT16", 65524, ~0ull, 0, false, true, false, false, 100000, 150001},
        Layout{"Fat32At65525Clusters", 66581, {"-F", "32", "-s", "1", "-a"}, "FAT32", 65525, ~0ull, 0, false, false, false, false, 100000, 150001}),
    [](const ::testing::TestParamInfo<Layout>& row) { return std::string(row.param.name); });

// A small lived-in volume to damage: the server file of six clusters in a folder with a
// folder below it, another file beside, free clusters holding a pattern.
struct Damaged {
    std::string path;
    FatGeometry g;
    // In chain order: server[0] is the file's first cluster and server.back() the one that holds
    // the end mark, which some damage rows overwrite.
    std::vector<std::uint32_t> server, other;
    std::uint32_t folder = 0;  // VXSERVER's first cluster
    std::uint64_t serverEntry = 0, subEntry = 0;
};

DiskImage makeSmallVolume(const TempFolder& temp, unsigned bits) {
    // The count of clusters decides the FAT type, so the volume's size must suit the width asked
    // for: with one sector per cluster FAT16 needs 4085 to 65524 clusters and FAT32 more.
    const std::uint64_t sectors = bits == 12 ? 2880 : bits == 16 ? 32768 : 81920;
    DiskImage image = makeFatImage(temp / "small.img", sectors, {"-F", std::to_string(bits), "-s", "1"});
    const Volume& v = image.volumes.front();
    putFile(image, v, "C:\\FIRST.TXT", patternBytes(700, 1));
    putFile(image, v, "C:\\VXSERVER\\SERVER.EXE", patternBytes(5 * 512 + 100, 2));
    putFile(image, v, "C:\\OTHER.DAT", patternBytes(3 * 512, 3));
    putFile(image, v, "C:\\VXSERVER\\SUB\\FILE.TXT", patternBytes(600, 4));
    return image;
}

Damaged damageable(const DiskImage& image) {
    Damaged d;
    d.path = image.path;
    d.g = geometryOf(image.path);
    FatSession session(image);
    FatEntry server, other, folder;
    // Non-fatal checks, since a function that returns a value cannot use the fatal ones; the
    // caller therefore looks at HasFailure, not HasFatalFailure.
    EXPECT_EQ(session.volume().find({"VXSERVER", "SERVER.EXE"}, server), 0);
    EXPECT_EQ(session.volume().find({"OTHER.DAT"}, other), 0);
    EXPECT_EQ(session.volume().find({"VXSERVER"}, folder), 0);
    d.server = chainIn(image.path, d.g, server.firstCluster);
    d.other = chainIn(image.path, d.g, other.firstCluster);
    d.folder = folder.firstCluster;
    d.serverEntry = entryOffsetIn(image.path, d.g, d.folder, "SERVER  EXE");
    d.subEntry = entryOffsetIn(image.path, d.g, d.folder, "SUB        ");
    EXPECT_EQ(d.server.size(), 6u);
    EXPECT_EQ(d.other.size(), 3u);
    EXPECT_NE(d.subEntry, 0u);
    return d;
}

// The cluster number is split in the entry: low half at byte 26, high half at byte 20. 0x00012345
// is stored as 0x45 0x23 and 0x01 0x00.
void pointEntryAt(const Damaged& d, std::uint64_t entry, std::uint32_t cluster) {
    putBytesIn(d.path, entry + 26, std::string{static_cast<char>(cluster & 0xFF), static_cast<char>(cluster >> 8 & 0xFF)});
    putBytesIn(d.path, entry + 20, std::string{static_cast<char>(cluster >> 16 & 0xFF), static_cast<char>(cluster >> 24)});
}

// The size is four bytes at offset 28, low byte first: 4608 (0x1200) becomes 0x00 0x12 0x00 0x00.
void setSize(const Damaged& d, std::uint64_t entry, std::uint32_t size) {
    std::string bytes(4, '\0');
    for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<char>(size >> (8 * i));
    putBytesIn(d.path, entry + 28, bytes);
}

int readServer(FatVolume& v) {
    // Longer than the server file's 2660 bytes, so one call walks the whole chain.
    std::string buffer(4000, '\0');
    std::size_t got = 0;
    return v.read({"VXSERVER", "SERVER.EXE"}, 0, buffer.data(), buffer.size(), got);
}

struct Damage {
    const char* name;
    unsigned bits;
    std::function<void(const Damaged&)> edit;
    std::function<int(FatVolume&)> use;
    FatProblem problem;
};

std::ostream& operator<<(std::ostream& out, const Damage& damage) { return out << damage.name; }

class FatVolumeDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(FatVolumeDamage, IsFoundBeforeAnythingChanges) {
    const Damage& damage = GetParam();
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, damage.bits);
    const Damaged d = damageable(image);
    if (HasFailure()) return;
    {
        FatSession sound(image);  // the same call on the volume as it was made succeeds
        // This session is never committed, so a rename or removal in it leaves the image sound for
        // the edit that follows.
        EXPECT_EQ(damage.use(sound.volume()), 0);
    }
    damage.edit(d);
    // A new session, as the edit goes straight to the image. Opening still succeeds: the damage
    // lies in the FAT or a folder, not in the boot sector.
    FatSession session(image);
    ASSERT_EQ(session.openError(), 0);
    EXPECT_EQ(damage.use(session.volume()), EUCLEAN);
    EXPECT_EQ(session.volume().problem(), damage.problem);
    EXPECT_TRUE(session.changes().empty());
}

const auto kCheckServer = [](FatVolume& v) { return v.check({{"VXSERVER", "SERVER.EXE"}}); };
// A rename moves an entry and no cluster, yet it must refuse when the file's chain is damaged or
// crossed by another's.
const auto kRenameServer = [](FatVolume& v) { return v.rename({"VXSERVER", "SERVER.EXE"}, {"SERVER.OLD"}); };
const auto kRemoveServer = [](FatVolume& v) { return v.remove({"VXSERVER", "SERVER.EXE"}); };

// The server chain has six clusters. LoopOnRead sends the sixth back to the second; CrossOnRename
// sends the end of OTHER.DAT's chain into the fourth, so the damage is in a file the call does not
// name. The highest cluster number is clusterCount + 1, so clusterCount + 10 lies past the end. A
// size of 4608 needs nine clusters, three more than the chain has.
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
                   // SUB now starts at its parent's first cluster, so a search below it would come
                   // round to VXSERVER again.
                   FatEntry e;
                   return v.find({"VXSERVER", "SUB", "FILE.TXT"}, e);
               },
               FatProblem::FolderLoops},
        Damage{"FolderIntoTheRootFat32", 32, [](const Damaged& d) { pointEntryAt(d, d.subEntry, d.g.rootCluster); },
               [](FatVolume& v) { return v.create({"VXSERVER", "SUB", "NEW.TXT"}); }, FatProblem::FolderLoops},
        Damage{"FolderAtClusterZeroFat12", 12, [](const Damaged& d) { pointEntryAt(d, d.subEntry, 0); },
               [](FatVolume& v) {
                   // Cluster 0 stands for the root in a ".." entry; as SUB's start it would lead
                   // back to a folder above it.
                   std::vector<FatEntry> entries;
                   return v.list({"VXSERVER", "SUB"}, entries);
               },
               FatProblem::FolderLoops}),
    [](const ::testing::TestParamInfo<Damage>& row) { return std::string(row.param.name); });

// What a call refuses, on a sound volume: the error, the reason where there is one, and
// nothing held or written.
struct Refusal {
    const char* name;
    std::function<int(FatVolume&)> call;
    int error;
};

std::ostream& operator<<(std::ostream& out, const Refusal& refusal) { return out << refusal.name; }

class FatVolumeRefusal : public ::testing::TestWithParam<Refusal> {};

// Refusals of the request itself leave problem() at None, which sets them apart from those for
// lack of room in the tests below.
TEST_P(FatVolumeRefusal, LeavesTheVolumeAlone) {
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, 16);
    FatSession session(image);
    ASSERT_EQ(session.openError(), 0);
    EXPECT_EQ(GetParam().call(session.volume()), GetParam().error);
    EXPECT_EQ(session.volume().problem(), FatProblem::None);
    EXPECT_TRUE(session.changes().empty());
}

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
    for (int i = 0; i < 16; ++i) putFile(image, image.volumes.front(), "C:\\R" + std::to_string(i) + ".TXT", patternBytes(100, 1));
    FatSession session(image);
    std::uint64_t freeBytes = 0, needed = 0;
    // The empty path is the root. On FAT16 it has a fixed number of entries, so a full one is
    // refused here, while a full folder elsewhere is reported as needing one more cluster.
    EXPECT_EQ(session.volume().room({}, 1000, freeBytes, needed), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::RootFull);
    EXPECT_EQ(session.volume().create({"NEW.TXT"}), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::RootFull);
    EXPECT_TRUE(session.changes().empty());

    // A file larger than the free clusters: its entry is made, but no cluster is taken.
    ASSERT_EQ(session.volume().create({"R0.TXT"}), EEXIST);
    ASSERT_EQ(session.volume().rename({"R0.TXT"}, {"R0.OLD"}), 0);
    // Makes the one free root entry that BIG.BIN takes, still before the commit.
    ASSERT_EQ(session.volume().remove({"R1.TXT"}), 0);
    ASSERT_EQ(session.volume().create({"BIG.BIN"}), 0);
    const auto heldBefore = session.changes().held();
    // The offset asks for 7,864,321 clusters of 512 bytes from a volume of 32768 sectors. The
    // refusal must come before the gap up to it is filled, so nothing more is held and no data run
    // exists.
    EXPECT_EQ(session.volume().writeAt({"BIG.BIN"}, 0xF0000000u, "data", 4), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::NoRoom);
    EXPECT_EQ(session.changes().held().size(), heldBefore.size());
    EXPECT_TRUE(session.changes().dataRuns().empty());
    session.commit();
    EXPECT_EQ(session.volume().create({"LATE.TXT"}), ESTALE);  // what it knew went with the commit
    std::string output;
    EXPECT_TRUE(fsckClean(image, false, output)) << output;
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
            // SUB changes its parent twice in one session; the last one, BACKUP, must be what the
            // folder's ".." entry names.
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
        // The ".." entry is the second of the folder, hence the 32. Its bytes 26 and 27 are the
        // low half of the parent's cluster, low byte first.
        const std::string dotDot = bytesIn(image.path, g.clusterOffset(moved.firstCluster) + 32, 32);
        EXPECT_EQ(static_cast<std::uint8_t>(dotDot[26]) | static_cast<std::uint8_t>(dotDot[27]) << 8, static_cast<int>(backup.firstCluster & 0xFFFF));
    }
}

TEST(FatVolumeRoom, AFolderThatCannotGrowOnAFullVolume) {
    TempFolder temp;
    const DiskImage image = makeFatImage(temp / "full.img", 720, {"-F", "12"});
    std::map<std::string, Bytes> files;
    Layout layout{"full", 720, {}, "FAT12"};
    layout.fullFolder = true;
    layout.serverBytes = 1000;
    fillVolume(image, layout, files, temp);
    if (HasFatalFailure()) return;
    std::uint64_t freeBytes = 0, needed = 0;
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().room({}, 0, freeBytes, needed), 0);
    }
    // Takes exactly the bytes reported free, leaving no cluster.
    putFile(image, image.volumes.front(), "C:\\FILLER.BIN", patternBytes(freeBytes, 30));
    FatSession session(image);
    // Success here does not mean that there is room: the caller has to compare needed with
    // freeBytes.
    ASSERT_EQ(session.volume().room({"VXSERVER"}, 0, freeBytes, needed), 0);
    EXPECT_EQ(freeBytes, 0u);
    EXPECT_EQ(needed, session.volume().geometry().clusterBytes());  // the folder's next cluster
    EXPECT_EQ(session.volume().create({"VXSERVER", "NEW.TXT"}), ENOSPC);
    EXPECT_EQ(session.volume().problem(), FatProblem::NoRoom);
    EXPECT_TRUE(session.changes().empty());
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
        // B's eight clusters must lie wholly before or wholly after the old file's six, whose
        // bytes the volume still needs if no commit follows.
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
    EXPECT_NE(entryOffsetIn(image.path, g, folder.firstCluster, "CAF\x90    TXT"), 0u);
    // 0xE5 in the first byte would mark the entry as deleted.
    EXPECT_NE(entryOffsetIn(image.path, g, folder.firstCluster, "\x05PEN    TXT"), 0u);
    std::string output;
    EXPECT_TRUE(fsckClean(image, false, output)) << output;
}

TEST(FatVolumeOpen, TellsWhatIsNoVolumeItCanUse) {
    TempFolder temp;
    struct Case {
        const char* name;
        std::vector<std::string> mkfs;  // none: the pattern alone
        std::uint64_t sectorsGiven;
        int error;
        FatProblem problem;
    };
    // The image of 32768 sectors fails with PastEnd when the volume is given as 32767: the boot
    // sector then claims one sector too many.
    for (const Case& c : {Case{"pattern", {}, 32768, EINVAL, FatProblem::NotFat},
                          Case{"1024-byte sectors", {"-F", "16", "-S", "1024"}, 32768, EINVAL, FatProblem::SectorSize},
                          Case{"past the end", {"-F", "16"}, 32767, EUCLEAN, FatProblem::PastEnd},
                          Case{"sound", {"-F", "16"}, 32768, 0, FatProblem::None}}) {
        const std::string path = temp / "open.img";
        DiskImage image = c.mkfs.empty() ? DiskImage{path, {Volume{'C', 0, 32768, ""}}, ""} : makeFatImage(path, 32768, c.mkfs);
        if (c.mkfs.empty()) {
            const Bytes bytes = patternBytes(32768 * 512, 3);
            ASSERT_TRUE(samples::writeFile(path, bytes));
        }
        image.volumes.front().sectors = c.sectorsGiven;
        FatSession session(image);
        EXPECT_EQ(session.openError(), c.error) << c.name;
        EXPECT_EQ(session.openProblem(), c.problem) << c.name;
    }
}

// A free cluster that a damaged chain (here a lost cluster's) links to is never given to new
// data: the chain would run on into the new file.
class FatVolumeLinkedFree : public ::testing::TestWithParam<unsigned> {};

TEST_P(FatVolumeLinkedFree, IsNotGivenToTheNewFile) {
    TempFolder temp;
    const DiskImage image = makeSmallVolume(temp, GetParam());
    const FatGeometry g = geometryOf(image.path);
    const std::string bytes = text(patternBytes(4000, 22));
    std::uint32_t taken = 0;
    {
        FatSession session(image);  // where the new file would start: let go uncommitted
        // The trial run tells which cluster the allocation picks first; the FAT check after it
        // proves that its mark was not kept.
        ASSERT_EQ(session.volume().create({"NEW.BIN"}), 0);
        ASSERT_EQ(session.volume().writeAt({"NEW.BIN"}, 0, bytes.data(), bytes.size()), 0);
        FatEntry made;
        ASSERT_EQ(session.volume().find({"NEW.BIN"}, made), 0);
        taken = made.firstCluster;
    }
    ASSERT_EQ(fatEntryIn(image.path, g, taken), 0u);
    // Cluster numbers run from 2 to clusterCount + 1. The search goes down from the top for a free
    // one other than `taken`, which then links to it without belonging to a file.
    std::uint32_t lost = g.clusterCount + 1;
    while (lost > 2 && (lost == taken || fatEntryIn(image.path, g, lost) != 0)) --lost;
    setFatEntryIn(image.path, g, lost, taken);
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().create({"NEW.BIN"}), 0);
        ASSERT_EQ(session.volume().writeAt({"NEW.BIN"}, 0, bytes.data(), bytes.size()), 0);
        session.commit();
    }
    FatEntry made;
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().find({"NEW.BIN"}, made), 0);
    }
    const std::vector<std::uint32_t> chain = chainIn(image.path, g, made.firstCluster);
    EXPECT_EQ(chain.size(), (bytes.size() + g.clusterBytes() - 1) / g.clusterBytes());
    EXPECT_EQ(std::count(chain.begin(), chain.end(), taken), 0);
    EXPECT_EQ(fatEntryIn(image.path, g, taken), 0u);
    // The lost cluster's link stays as it was: the new file goes round it and repairs nothing. The
    // mask drops FAT32's four reserved bits.
    EXPECT_EQ(fatEntryIn(image.path, g, lost) & 0x0FFFFFFF, taken);
    EXPECT_TRUE(sameFile(image, "C:\\NEW.BIN", patternBytes(4000, 22)));
    EXPECT_TRUE(sameFile(image, "C:\\OTHER.DAT", patternBytes(3 * 512, 3)));
}

INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeLinkedFree, ::testing::Values(12u, 16u, 32u),
                         [](const ::testing::TestParamInfo<unsigned>& bits) { return "Fat" + std::to_string(bits.param); });

}  // namespace
}  // namespace kedro::testing

// The partitions and volumes of a disk as this program reads them through the block device:
// tables sfdisk writes, read back as sfdisk itself lists them; volumes mkfs makes, named as
// blkid names them; and hand-made tables that contradict themselves, each refused for its
// own reason.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/image_words.h"
#include "platform/disk_image/file_system_kind.h"
#include "platform/disk_image/partitions.h"
#include "support/memory_block_device.h"
#ifndef _WIN32
#include "support/process.h"
#endif

namespace kedro::testing {
namespace {

constexpr std::size_t kSector = 512;

// Free space as disks have it: not zeros. Nothing in it looks like a boot sector or a superblock.
std::string patterned(std::size_t sectors) {
    std::string bytes(sectors * kSector, '\0');
    // The values stay between 0x40 and 0x7C, so the AA of a boot signature and the EF of ext's
    // magic cannot occur, and no byte is zero as in an empty slot.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x40 + (i * 7 + i / kSector) % 61);
    return bytes;
}

// Overwrites in place. The bytes must end within the disk, since replace would otherwise lengthen
// the string and with it the disk.
void put(std::string& disk, std::size_t at, const std::string& bytes) { disk.replace(at, bytes.size(), bytes); }

std::string le32(std::uint32_t value) {
    std::string bytes(4, '\0');
    // The lowest byte comes first, as partition tables and superblocks store numbers: 2048, which
    // is 0x800, becomes 00 08 00 00.
    for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// Each partition as "number:start+size:type", a logical one with "/container".
std::vector<std::string> shown(const std::vector<Partition>& partitions) {
    std::vector<std::string> lines;
    for (const Partition& p : partitions) {
        char line[80];
        std::snprintf(line, sizeof line, "%u:%llu+%llu:%02x", p.number, static_cast<unsigned long long>(p.start),
                      static_cast<unsigned long long>(p.size), p.type);
        std::string text = line;
        // A logical partition also shows the type of the extended one around it, so
        // "5:1032+100:06/0f" is type 06 inside a container of type 0f.
        if (p.logical) {
            std::snprintf(line, sizeof line, "/%02x", p.containerType);
            text += line;
        }
        lines.push_back(text);
    }
    return lines;
}

// The layout of a disk whose table is sound: read with 0 and no problem.
DiskLayout soundLayoutOf(BlockDevice& device) {
    DiskLayout layout;
    LayoutProblem problem = LayoutProblem::Overlap;  // the call sets it
    // Expectations rather than assertions: gtest's ASSERT macros return without a value, which a
    // function that returns a layout cannot do.
    EXPECT_EQ(diskLayoutOf(device, layout, problem), 0);
    EXPECT_EQ(problem, LayoutProblem::None);
    return layout;
}

#ifndef _WIN32
// Disks that the system's tools lay out and fill (sfdisk, mkfs, mkswap), and the tests on them.
std::string toolPath(const std::string& name) {
    // The sbin folders are searched by name because an ordinary user's PATH often leaves them out.
    // A tool found in none of the four comes back as its bare name, which toolsInstalled() takes
    // as the sign that it is missing.
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(folder + name)) return folder + name;
    }
    return name;
}

bool toolsInstalled() {
    // All six are asked for together, so a test that needs mkfs.fat alone is skipped too where,
    // say, mkswap is missing.
    for (const char* name : {"sfdisk", "mkfs.fat", "mkfs.ext2", "mkfs.ext3", "mkfs.ext4", "mkswap"}) {
        if (toolPath(name) == name) return false;
    }
    return true;
}

// The tool's output; a failure is added when it fails.
std::string run(const std::string& name, const std::vector<std::string>& arguments, const std::string& input = "") {
    ProcessOptions options;
    options.errorsInOutput = true;
    const ProcessResult result = runProcess(toolPath(name), arguments, std::filesystem::temp_directory_path().string(), input, options);
    // A failing tool does not stop the test here; the message carries the tool's own output, error
    // lines included, so that the failures that follow can be explained.
    EXPECT_EQ(result.status, 0) << name << ": " << result.output;
    return result.output;
}

// A file of `sectors` laid out by sfdisk's `script`.
std::string partitionedFile(const TempFolder& folder, std::size_t sectors, const std::string& script) {
    const std::string path = folder / "disk.img";
    // The stream is a temporary, closed at the end of this statement, so the whole pattern is in
    // the file before sfdisk opens it.
    std::ofstream(path, std::ios::binary) << patterned(sectors);
    run("sfdisk", {"-q", path}, script);
    return path;
}

// `count` bytes of the file from `from`.
std::string bytesOf(const std::string& path, std::size_t from, std::size_t count) { return readWholeFile(path).substr(from, count); }


// sfdisk's own list of the file's partitions, in the same form, its extended ones left out.
std::vector<std::string> sfdiskShows(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream dump(run("sfdisk", {"-d", path}));
    std::string line;
    // Holds the type of the extended partition seen last. The dump lists numbers 1 to 4 before the
    // logical ones, so it is set by the time a logical line needs it.
    unsigned extendedType = 0;
    while (std::getline(dump, line)) {
        const std::size_t colon = line.find(" : start=");
        if (colon == std::string::npos) continue;
        // Walks back over the digits before " : start=" to find the partition's number. This
        // relies on the file's name not ending in a digit: "disk.img5" gives 5.
        std::size_t digits = colon;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) --digits;
        const unsigned number = static_cast<unsigned>(std::stoul(line.substr(digits, colon - digits)));
        // The 6 and the 5s below are the lengths of "start=", "size=" and "type="; stoull skips
        // the blanks sfdisk pads its numbers with. The type is read as hexadecimal.
        const unsigned long long start = std::stoull(line.substr(line.find("start=") + 6));
        const unsigned long long size = std::stoull(line.substr(line.find("size=") + 5));
        const unsigned type = static_cast<unsigned>(std::stoul(line.substr(line.find("type=") + 5), nullptr, 16));
        // The extended partition is a container that the layout does not list, so its line gives
        // its type and nothing else.
        if (type == 0x05 || type == 0x0F || type == 0x85) {
            extendedType = type;
            continue;
        }
        char text[80];
        std::snprintf(text, sizeof text, "%u:%llu+%llu:%02x", number, start, size, type);
        lines.push_back(text);
        // Numbers 1 to 4 belong to the MBR's slots, so 5 and up are logical. "disk.img5 :
        // start=8192, size=4096, type=16" in an extended partition of type f becomes
        // "5:8192+4096:16/0f".
        if (number >= 5) {
            std::snprintf(text, sizeof text, "/%02x", extendedType);
            lines.back() += text;
        }
    }
    return lines;
}

DiskLayout layoutOfFile(const std::string& path) {
    // The disk is a copy in memory taken now, so whatever tool fills the file must have finished
    // before this call.
    MemoryBlockDevice device(readWholeFile(path));
    return soundLayoutOf(device);
}

std::vector<std::string> drivesShown(const DiskLayout& layout) {
    std::vector<std::string> drives;
    for (const FatDrive& d : layout.drives) {
        // Letter, first sector, length, FAT type and partition number, as in
        // "C:2048+8192:FAT12:1". The number is 0 for a volume on a disk without a table.
        drives.push_back(std::string(1, d.letter) + ":" + std::to_string(d.firstSector) + "+" + std::to_string(d.sectors) + ":" +
                         d.fatType + ":" + std::to_string(d.partition) + (d.damage == FatDamage::None ? "" : ":damaged"));
    }
    return drives;
}

TEST(PartitionTable, AsSfdiskListsIt) {
    if (!toolsInstalled()) GTEST_SKIP() << "fdisk, dosfstools, e2fsprogs and util-linux are needed";
    struct Case {
        const char* name;
        std::string script;
    };
    // In the first script the extended partition covers sectors 6144 to 46143, so the last entry,
    // at 46144, is a primary although it follows the logicals. The second names slots 2 and 4 to
    // leave 1 and 3 empty. In the third the extended partition takes slot 1, so the primaries
    // behind it must be numbered 2 and 3.
    const std::vector<Case> cases = {
        {"primaries and a DOS chain of five logicals",
         "label: dos\nstart=2048, size=4096, type=6\nstart=6144, size=40000, type=f\n"
         "start=8192, size=4096, type=16\nstart=14336, size=4096, type=83\nstart=20480, size=2048, type=b\n"
         "start=24576, size=8192, type=1e\nstart=34816, size=2048, type=c\nstart=46144, size=2048, type=1\n"},
        {"slots left empty, and Linux's extended type",
         "label: dos\ndisk.img2 : start=2048, size=4096, type=6\ndisk.img4 : start=8192, size=20000, type=85\n"
         "disk.img5 : start=10240, size=4096, type=83\nstart=16384, size=2048, type=b\n"},
        {"an extended partition of type 0x05 before the primaries",
         "label: dos\nstart=2048, size=12288, type=5\nstart=4096, size=2048, type=e\nstart=8192, size=2048, type=4\n"
         "start=16384, size=2048, type=6\nstart=20480, size=2048, type=7\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = partitionedFile(folder, 50000, c.script);
        const DiskLayout layout = layoutOfFile(path);
        EXPECT_FALSE(layout.gpt);
        // The lists are compared in order, so a partition that is right but listed or numbered out
        // of turn fails as well.
        EXPECT_EQ(shown(layout.partitions), sfdiskShows(path));
        for (const Partition& p : layout.partitions) EXPECT_EQ(p.fileSystem, "") << "pattern is no file system: " << p.number;
    }
}

TEST(PartitionTable, AGptDiskIsToldAndNothingElse) {
    if (!toolsInstalled()) GTEST_SKIP() << "fdisk is needed";
    TempFolder folder;
    const std::string path = partitionedFile(folder, 20000, "label: gpt\nstart=2048, size=8192, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n");
    const DiskLayout layout = layoutOfFile(path);
    EXPECT_TRUE(layout.gpt);
    // The table does hold a partition of 8192 sectors, yet a GPT disk must yield the flag with
    // empty lists, not an error.
    EXPECT_TRUE(layout.partitions.empty());
    EXPECT_TRUE(layout.drives.empty());
}

// A disk sfdisk laid out and mkfs filled, each volume at its partition's start.
TEST(PartitionTable, EachVolumeNamedAsBlkidNamesIt) {
    if (!toolsInstalled()) GTEST_SKIP() << "fdisk, dosfstools, e2fsprogs and util-linux are needed";
    TempFolder folder;
    const std::string path = partitionedFile(folder, 140000,
                                             "label: dos\nstart=2048, size=8192, type=1\nstart=10240, size=32768, type=16\n"
                                             "start=43008, size=90000, type=f\nstart=45056, size=68000, type=c\n"
                                             "start=116736, size=8192, type=83\n");
    // The FAT32 volume lies in a logical partition; the others in primaries and after it.
    run("mkfs.fat", {"-F", "12", "--offset", "2048", path, "4096"});
    // mkfs.fat takes its offset in sectors but its size in KiB: 16384 KiB are the partition's
    // 32768 sectors.
    run("mkfs.fat", {"-F", "16", "--offset", "10240", path, "16384"});
    // One sector to a cluster gives these 68000 sectors more than the 65525 clusters at which
    // FAT32 begins.
    run("mkfs.fat", {"-F", "32", "-s", "1", "--offset", "45056", path, "34000"});
    const std::string fatLines =
        "  Partition 1: drive C: (FAT12)\n"
        "  Partition 2: hidden FAT16 (type 0x16)\n"
        "  Partition 5: drive D: (FAT32)\n";
    // The hidden partition 2 gets no letter, so D: falls to the logical partition 5.
    const std::vector<std::string> fatDrives{"C:2048+8192:FAT12:1", "D:45056+68000:FAT32:5"};
    const DiskLayout fat = layoutOfFile(path);
    EXPECT_EQ(drivesShown(fat), fatDrives);
    EXPECT_EQ(partitionLines(fat), fatLines + "  Partition 6: not formatted\n");
    // The last partition, in turn: each ext and swap, named as blkid does.
    const std::string swapFile = folder / "swap";
    // mkswap is not given an offset into the disk, so the swap area is made in a file of its own
    // and its head is copied over later.
    std::ofstream(swapFile, std::ios::binary) << std::string(1 << 20, '\0');
    run("mkswap", {"-q", swapFile});
    struct Made {
        std::vector<std::string> command;
        std::string name;
    };
    // The ext tools want this offset in bytes, unlike mkfs.fat: 116736 * 512 = 59768832.
    const std::string at = "offset=" + std::to_string(116736 * kSector);
    // Each row is made over the one before it in the same partition, and 4096k fills its 8192
    // sectors. The row with no command stands for the swap area.
    for (const Made& made : std::vector<Made>{{{"mkfs.ext2", "-q", "-F", "-E", at, path, "4096k"}, "ext2"},
                                              {{"mkfs.ext3", "-q", "-F", "-E", at, path, "4096k"}, "ext3"},
                                              {{"mkfs.ext4", "-q", "-F", "-E", at, path, "4096k"}, "ext4"},
                                              {{}, "swap"}}) {
        SCOPED_TRACE(made.name);
        if (made.command.empty()) {
            std::string disk = readWholeFile(path);
            // These 4096 bytes reach over ext4's superblock at byte 1024, so none of the file
            // system made before can be recognized. With pages of that size they also hold the
            // swap signature, which ends the first page.
            put(disk, 116736 * kSector, bytesOf(swapFile, 0, 4096));
            std::ofstream(path, std::ios::binary) << disk;
        } else {
            run(made.command[0], std::vector<std::string>(made.command.begin() + 1, made.command.end()));
        }
        const DiskLayout layout = layoutOfFile(path);
        // The four are numbered 1, 2, 5 and 6, so index 3 below is partition 6; the assertion
        // guards that index.
        ASSERT_EQ(layout.partitions.size(), 4u);
        EXPECT_EQ(layout.partitions[3].fileSystem, made.name);
        EXPECT_EQ(layout.partitions[3].fatType, "");
        EXPECT_EQ(partitionLines(layout), fatLines + "  Partition 6: not FAT (" + made.name + ")\n");
        EXPECT_EQ(drivesShown(layout), fatDrives) << "the FAT volumes are as they were";
    }
}

TEST(PartitionTable, AFatVolumeLargerThanItsPartitionIsDamaged) {
    if (!toolsInstalled()) GTEST_SKIP() << "fdisk and dosfstools are needed";
    TempFolder folder;
    const std::string path =
        partitionedFile(folder, 60000, "label: dos\nstart=2048, size=8192, type=6\nstart=10240, size=16384, type=6\n");
    run("mkfs.fat", {"-F", "16", "-s", "1", "--offset", "2048", path, "8192"});  // 16384 sectors in a partition of 8192
    run("mkfs.fat", {"-F", "16", "-s", "1", "--offset", "10240", path, "8192"});
    const DiskLayout layout = layoutOfFile(path);
    // The damaged volume still counts as a drive; it is marked, not dropped, so the second keeps
    // its place at index 1.
    ASSERT_EQ(layout.drives.size(), 2u);
    EXPECT_EQ(layout.drives[0].damage, FatDamage::PastPartitionEnd);
    EXPECT_EQ(std::string(damageWords(layout.drives[0].damage)), "its sectors run past its partition's end");
    EXPECT_EQ(layout.drives[1].damage, FatDamage::None) << "a volume that fits its partition";
    EXPECT_EQ(std::string(damageWords(FatDamage::None)), "");
}

// Superfloppies: FAT at sector 0 and no table. Its 55 AA does not make the boot sector an MBR.
TEST(PartitionTable, AVolumeWithNoTableIsBothAAndC) {
    if (!toolsInstalled()) GTEST_SKIP() << "dosfstools is needed";
    struct Case {
        std::vector<std::string> options;
        std::string sizeKiB, fatType;
    };
    for (const Case& c : std::vector<Case>{{{"-F", "12"}, "1440", "FAT12"}, {{"-F", "16"}, "32768", "FAT16"},
                                           {{"-F", "32", "-s", "1"}, "66000", "FAT32"}}) {
        SCOPED_TRACE(c.fatType);
        TempFolder folder;
        std::vector<std::string> arguments{"-C"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.insert(arguments.end(), {folder / "floppy.img", c.sizeKiB});
        run("mkfs.fat", arguments);
        // mkfs.fat counts in KiB and the layout in sectors of 512 bytes, hence twice the number:
        // 1440 becomes 2880.
        const std::string sectors = std::to_string(std::stoul(c.sizeKiB) * 2);
        const DiskLayout layout = layoutOfFile(folder / "floppy.img");
        // One volume, listed under two letters with the same extent; partition 0 says that no
        // table names it.
        EXPECT_EQ(drivesShown(layout), (std::vector<std::string>{"A:0+" + sectors + ":" + c.fatType + ":0", "C:0+" + sectors + ":" + c.fatType + ":0"}));
        EXPECT_TRUE(layout.partitions.empty());
        EXPECT_EQ(partitionLines(layout), "");
    }
}

TEST(PartitionTable, AFloppyCutShortIsDamaged) {
    if (!toolsInstalled()) GTEST_SKIP() << "dosfstools is needed";
    TempFolder folder;
    run("mkfs.fat", {"-C", "-F", "12", folder / "floppy.img", "1440"});
    // Cut after formatting, so the boot sector still claims 2880 sectors on a disk that now has
    // 2000.
    std::filesystem::resize_file(folder / "floppy.img", 2000 * kSector);
    const DiskLayout layout = layoutOfFile(folder / "floppy.img");
    // The length shown is the 2000 sectors that are there, not the 2880 the boot sector claims.
    EXPECT_EQ(drivesShown(layout), (std::vector<std::string>{"A:0+2000:FAT12:0:damaged", "C:0+2000:FAT12:0:damaged"}));
    EXPECT_EQ(layout.drives[0].damage, FatDamage::PastDiskEnd);
}

// Sector 0 told both ways: a boot sector with something in its table's place, and an MBR
// whose boot code looks like a boot sector.
TEST(PartitionTable, AnMbrIsToldFromAFatBootSector) {
    if (!toolsInstalled()) GTEST_SKIP() << "fdisk and dosfstools are needed";
    TempFolder folder;
    run("mkfs.fat", {"-C", "-F", "12", folder / "floppy.img", "1440"});
    const std::string floppy = readWholeFile(folder / "floppy.img");
    const std::string disk = readWholeFile(partitionedFile(folder, 20000, "label: dos\nstart=2048, size=8192, type=83\nstart=10240, size=8192, type=6\n"));
    // One 16-byte slot: flag at byte 0, type at 4, start at 8, size at 12. The bytes between,
    // which hold the old cylinder addresses, stay zero.
    auto entry = [](unsigned flag, unsigned type, std::uint32_t start, std::uint32_t size) {
        std::string e(16, '\0');
        e[0] = static_cast<char>(flag);
        e[4] = static_cast<char>(type);
        put(e, 8, le32(start) + le32(size));
        return e;
    };
    struct Case {
        const char* name;
        std::string image;
        std::vector<std::string> partitions, drives;
    };
    std::vector<Case> cases;
    std::string image = floppy;
    put(image, 0x1BE, "Non-system disk or disk error. Replace and strike any key when ready\r\n");
    cases.push_back({"a floppy whose boot code runs into the table's place", image, {}, {"A:0+2880:FAT12:0", "C:0+2880:FAT12:0"}});
    image = floppy;
    // The slot would end at sector 5001 on a disk of 2880, so it cannot be a partition and the FAT
    // volume stands.
    put(image, 0x1BE, entry(0x80, 0x06, 1, 5000));
    cases.push_back({"a floppy whose slot names more sectors than it has", image, {}, {"A:0+2880:FAT12:0", "C:0+2880:FAT12:0"}});
    image = disk;
    put(image, 0, "\xEB\x63\x90");
    cases.push_back({"an MBR whose code begins with a jump", image, {"1:2048+8192:83", "2:10240+8192:06"}, {}});
    image = disk;
    // Copies the floppy's boot sector up to 0x1BE, where the table begins, so the disk keeps its
    // own slots and its 55 AA. The partitions must win over the BPB; none becomes a drive, since
    // the one of a FAT type holds only the pattern.
    put(image, 0, floppy.substr(0, 0x1BE));
    cases.push_back({"an MBR whose code holds a whole BPB", image, {"1:2048+8192:83", "2:10240+8192:06"}, {}});
    image = floppy;
    put(image, 21, std::string(1, '\0'));  // no media byte DOS knows
    cases.push_back({"a boot sector DOS would not mount", image, {}, {}});
    cases.push_back({"no marks at all", std::string(20 * kSector, '\0'), {}, {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBlockDevice device(c.image);
        const DiskLayout layout = soundLayoutOf(device);
        EXPECT_EQ(shown(layout.partitions), c.partitions);
        EXPECT_EQ(drivesShown(layout), c.drives);
    }
}
#endif  // _WIN32

// Hand-made tables on a disk of 8000 sectors. Each table sector: its slots, then 55 AA.
struct Slot {
    unsigned type;
    std::uint32_t start, size;
};
// Takes at most four slots, the 64 bytes a table has room for. With `sign` false, zeros stand
// where the 55 AA would, and the slots are written all the same.
void putTable(std::string& disk, std::uint64_t sector, const std::vector<Slot>& slots, bool sign = true) {
    std::string table(64, '\0');
    for (std::size_t i = 0; i < slots.size(); ++i) {
        table[16 * i + 4] = static_cast<char>(slots[i].type);
        put(table, 16 * i + 8, le32(slots[i].start) + le32(slots[i].size));
    }
    // 0x1BE is 446, and 446 + 64 + 2 = 512, so the table and its mark end exactly with the sector.
    put(disk, sector * kSector + 0x1BE, table + (sign ? "\x55\xAA" : std::string(2, '\0')));
}
struct Ebr {
    std::uint64_t at;
    Slot logical, link;  // as the EBR holds them: the logical from the EBR, the link from the extended start
};
std::string handMade(const std::vector<Slot>& mbr, const std::vector<Ebr>& chain = {}) {
    std::string disk = patterned(8000);
    // The other sectors keep the pattern, so a link to a place where no EBR was put finds no 55
    // AA. The chain's sectors are absolute, while the numbers inside its slots are relative.
    putTable(disk, 0, mbr);
    for (const Ebr& ebr : chain) putTable(disk, ebr.at, {ebr.logical, ebr.link});
    return disk;
}

TEST(PartitionTable, HandMadeChainsAreWalkedLinkByLink) {
    const Slot none{0, 0, 0};
    struct Case {
        const char* name;
        std::string disk;
        std::vector<std::string> partitions;
    };
    std::string unsigned55AA = handMade({{0x0F, 1000, 3000}}, {{1000, {0x06, 32, 100}, {0x05, 500, 100}}});
    // The link of 500 leads to 1000 + 500 = 1500. A believable logical partition is put there
    // without the mark, so a reader that skipped the check would list a partition 6 at 1532.
    putTable(unsigned55AA, 1500, {{0x06, 32, 100}}, false);
    // Links count from the extended partition's start and logicals from their own EBR. In the
    // first case the link 700 leads to 1000 + 700 = 1700, whose logical starts at 1700 + 32 =
    // 1732. The EBR at 1200 holds no logical and uses up no number, so the one at 1432 is number
    // 6. A second extended partition has its own base, 3000, but the numbers run on from the
    // first.
    const std::vector<Case> cases = {
        {"four EBRs, one with no logical",
         handMade({{0x06, 64, 500}, {0x0F, 1000, 3000}},
                  {{1000, {0x06, 32, 100}, {0x05, 200, 300}}, {1200, none, {0x05, 400, 100}},
                   {1400, {0x0B, 32, 200}, {0x0F, 700, 900}}, {1700, {0x83, 32, 300}, none}}),
         {"1:64+500:06", "5:1032+100:06/0f", "6:1432+200:0b/0f", "7:1732+300:83/0f"}},
        {"Linux's extended type is walked", handMade({{0x85, 1000, 3000}}, {{1000, {0x06, 63, 100}, {0x85, 300, 200}}, {1300, {0x0C, 63, 100}, none}}),
         {"5:1063+100:06/85", "6:1363+100:0c/85"}},
        {"empty and unused slots keep their numbers", handMade({none, {0x06, 64, 500}, {0x00, 600, 10}, {0x83, 700, 50}}),
         {"2:64+500:06", "4:700+50:83"}},
        {"a link of no extended type ends the chain", handMade({{0x05, 1000, 3000}}, {{1000, {0x06, 32, 100}, {0x83, 500, 100}}}),
         {"5:1032+100:06/05"}},
        {"a link to a sector without 55 AA ends the chain", unsigned55AA, {"5:1032+100:06/0f"}},
        {"two extended partitions, numbered on", handMade({{0x05, 1000, 1000}, {0x0F, 3000, 1000}}, {{1000, {0x06, 32, 100}, none}, {3000, {0x06, 32, 100}, none}}),
         {"5:1032+100:06/05", "6:3032+100:06/0f"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBlockDevice device(c.disk);
        const DiskLayout layout = soundLayoutOf(device);
        EXPECT_EQ(shown(layout.partitions), c.partitions);
    }
}

TEST(PartitionTable, ATableThatContradictsItselfIsRefusedForItsReason) {
    const Slot none{0, 0, 0};
    std::vector<Ebr> endless;
    // 200 EBRs, ten sectors apart, each linking to the next and none visited twice. The last links
    // to sector 3000, where the pattern has no 55 AA, so a reader without a limit on the chain's
    // length would call this table sound.
    for (std::uint32_t i = 0; i < 200; ++i) endless.push_back({1000 + 10 * i, {0x06, 1, 5}, {0x05, 10 * (i + 1), 10}});
    struct Case {
        const char* name;
        std::string disk;
        LayoutProblem problem;
    };
    // Most cases fail by a little arithmetic. With an extended partition of 1000 to 1999, the link
    // 1500 leads to 2500 and a logical at 1032 of 1000 sectors ends at 2032. The two logicals over
    // each other both start at 1632, as 1000 + 632 and as 1300 + 332. Past the disk's end means
    // one sector too many: 7000 + 1001 = 8001 on a disk of 8000.
    const std::vector<Case> cases = {
        {"a link back to an EBR passed",
         handMade({{0x05, 1000, 3000}}, {{1000, {0x06, 32, 100}, {0x05, 200, 300}}, {1200, {0x06, 32, 100}, {0x05, 400, 300}},
                                         {1400, {0x06, 32, 100}, {0x05, 200, 300}}}),
         LayoutProblem::ChainLoops},
        {"an EBR linking to itself", handMade({{0x05, 1000, 3000}}, {{1000, none, {0x05, 200, 300}}, {1200, none, {0x05, 200, 300}}}),
         LayoutProblem::ChainLoops},
        {"a chain that never ends", handMade({{0x05, 1000, 6000}}, endless), LayoutProblem::ChainLoops},
        {"an EBR past the extended partition's end", handMade({{0x05, 1000, 1000}}, {{1000, {0x06, 32, 100}, {0x05, 1500, 100}}}),
         LayoutProblem::OutsideExtended},
        {"a logical past the extended partition's end", handMade({{0x05, 1000, 1000}}, {{1000, {0x06, 32, 1000}, none}}),
         LayoutProblem::OutsideExtended},
        {"a logical over its own EBR", handMade({{0x05, 1000, 1000}}, {{1000, {0x06, 0, 100}, none}}), LayoutProblem::Overlap},
        {"a logical over the next EBR", handMade({{0x05, 1000, 3000}}, {{1000, {0x06, 32, 300}, {0x05, 200, 100}}, {1200, {0x06, 32, 50}, none}}),
         LayoutProblem::Overlap},
        {"two logicals over each other",
         handMade({{0x05, 1000, 3000}}, {{1000, {0x06, 632, 100}, {0x05, 300, 100}}, {1300, {0x06, 332, 100}, none}}), LayoutProblem::Overlap},
        {"two primaries over each other", handMade({{0x06, 64, 500}, {0x0C, 400, 100}}), LayoutProblem::Overlap},
        {"a primary inside the extended one", handMade({{0x05, 1000, 3000}, {0x06, 1500, 100}}, {{1000, none, none}}), LayoutProblem::Overlap},
        {"a primary over the MBR", handMade({{0x06, 0, 500}}), LayoutProblem::Overlap},
        {"a primary past the disk's end", handMade({{0x06, 64, 500}, {0x0C, 7000, 1001}}), LayoutProblem::PastDiskEnd},
        {"an extended partition past the disk's end", handMade({{0x0F, 1000, 7001}}), LayoutProblem::PastDiskEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBlockDevice device(c.disk);
        DiskLayout layout;
        // Starts as None, which no case expects, so a call that returned the error without giving
        // its reason would fail.
        LayoutProblem problem = LayoutProblem::None;
        EXPECT_EQ(diskLayoutOf(device, layout, problem), EUCLEAN);
        EXPECT_EQ(problem, c.problem);
        // Nothing is handed over in part: the sound primary at sector 64 is not listed either when
        // the one after it runs past the disk's end.
        EXPECT_TRUE(layout.partitions.empty());
        EXPECT_TRUE(layout.drives.empty());
        EXPECT_NE(std::string(layoutProblemWords(c.problem)), "");
    }
    EXPECT_EQ(std::string(layoutProblemWords(LayoutProblem::Overlap)), "two partitions overlap");
}

TEST(PartitionTable, AProtectiveEntryMakesAGptDiskWhateverItClaims) {
    // 1 + 0xFFFFFFFF is 2^32, far past the 8000 sectors and zero again in 32 bits. The layout must
    // still be read without a problem, so the check against the disk's end may not refuse this
    // entry.
    MemoryBlockDevice device(handMade({{0xEE, 1, 0xFFFFFFFF}}));
    const DiskLayout layout = soundLayoutOf(device);
    EXPECT_TRUE(layout.gpt);
}

TEST(PartitionTable, AFailedReadIsToldByItsErrorNumber) {
    for (std::size_t call : {1u, 2u, 3u}) {  // the MBR, the EBR, the logical's first sectors
        SCOPED_TRACE(call);
        // A new device for each turn, so that its count of calls starts afresh and `call` picks
        // the read meant.
        MemoryBlockDevice device(handMade({{0x05, 1000, 3000}}, {{1000, {0x06, 32, 100}, {0, 0, 0}}}));
        device.failCall(call);
        DiskLayout layout;
        // Set to a problem beforehand, so the None below shows that the call clears it even when
        // it fails.
        LayoutProblem problem = LayoutProblem::Overlap;
        EXPECT_EQ(diskLayoutOf(device, layout, problem), EIO);
        EXPECT_EQ(problem, LayoutProblem::None) << "a read that fails is no fault of the table";
        EXPECT_TRUE(layout.partitions.empty());
    }
}

// File systems that no tool here makes, and ext's features, from hand-made first sectors.
TEST(FileSystemKind, NamedFromTheVolumesFirstSectors) {
    auto superblock = [](std::uint32_t compat, std::uint32_t incompat, std::uint32_t roCompat) {
        std::string start(kFileSystemProbeBytes, '\0');
        // ext's superblock starts at byte 1024 with its magic 56 bytes in. The three feature words
        // lie side by side from 0x5C, so one put writes them all.
        put(start, 1024 + 56, "\x53\xEF");
        put(start, 1024 + 0x5C, le32(compat) + le32(incompat) + le32(roCompat));
        return start;
    };
    auto named = [](const std::string& oem) {
        std::string start(kFileSystemProbeBytes, '\0');
        // The name goes in at byte 3, behind the jump, and is padded with spaces to the field's
        // eight characters.
        put(start, 0, "\xEB\x52\x90" + oem);
        put(start, 510, "\x55\xAA");
        return start;
    };
    struct Case {
        std::string first, name;
    };
    // The feature bits decide among the ext names. 0x4 in the first word makes ext3; 0x40 in the
    // second or 0x8 in the third makes ext4, the latter here even without the 0x4; 0x8 in the
    // second makes jbd. A boot sector with an OEM name of neither NTFS nor exFAT and no BPB behind
    // it stays unnamed.
    for (const Case& c : std::vector<Case>{{named("NTFS    "), "ntfs"},
                                           {named("EXFAT   "), "exfat"},
                                           {superblock(0, 0x2, 0x1), "ext2"},
                                           {superblock(0x4, 0x2, 0x3), "ext3"},
                                           {superblock(0x4, 0x2 | 0x40, 0x1), "ext4"},
                                           {superblock(0, 0x2, 0x1 | 0x8), "ext4"},
                                           {superblock(0, 0x8, 0), "jbd"},
                                           {named("MSWIN4.1"), ""},
                                           {std::string(kFileSystemProbeBytes, '\0'), ""},
                                           {patterned(8), ""}}) {
        SCOPED_TRACE(c.name);
        // The call gets a pointer without a length, so each row has to hold as many bytes as it
        // may read; patterned(8) supplies 4096.
        const FileSystemKind kind = fileSystemOf(reinterpret_cast<const std::uint8_t*>(c.first.data()));
        EXPECT_EQ(kind.name, c.name);
        EXPECT_EQ(kind.fatType, "");
    }
}

}  // namespace
}  // namespace kedro::testing

// The drive letters DOS gives the partitions of one disk, and the line that tells each
// partition's drive or why it has none, as tables over partition lists: no image is needed
// to see the rule.
#include <gtest/gtest.h>

#include "cli/image_words.h"
#include "platform/disk_image/partitions.h"

namespace kedro::testing {
namespace {

// `held` is "FAT12", "FAT16" or "FAT32", another file system's name, or "" for none.
Partition partition(unsigned number, std::uint64_t start, unsigned type, const std::string& held) {
    // Builds a table entry from what a probe would report. The start sector doubles as the mark by
    // which the tables recognise a partition, so starts must differ within one list.
    Partition p;
    p.number = number;
    p.start = start;
    p.size = 100;
    p.type = type;
    // A prefix test: rfind from position 0 can match at the very start and nowhere else. "ext4"
    // and "" both come out as not FAT.
    const bool fat = held.rfind("FAT", 0) == 0;
    // FAT of each width shares the file system name "vfat", and the width goes to fatType. "FAT16"
    // gives "vfat" and "FAT16", "ntfs" gives "ntfs" and "", and "" leaves both empty, which the
    // lines below report as not formatted.
    p.fileSystem = fat ? "vfat" : held;
    p.fatType = fat ? held : "";
    return p;
}
Partition primary(unsigned number, std::uint64_t start, unsigned type, const std::string& held) {
    return partition(number, start, type, held);
}
// The container is the type of the extended partition around the logical one. It defaults to 0x05,
// so a row names it just where the container matters.
Partition logical(unsigned number, std::uint64_t start, unsigned type, const std::string& held, unsigned container = 0x05) {
    Partition p = partition(number, start, type, held);
    p.logical = true;
    p.containerType = container;
    return p;
}

// Each drive as "letter:start".
std::vector<std::string> lettered(const std::vector<FatDrive>& drives) {
    std::vector<std::string> shown;
    // The count constructor turns the letter into a one-character string; adding the char to a
    // literal would be pointer arithmetic instead. Letter C at sector 2048 becomes "C:2048".
    for (const FatDrive& drive : drives) shown.push_back(std::string(1, drive.letter) + ":" + std::to_string(drive.firstSector));
    return shown;
}

// The expected order is the first usable primary, then the usable logicals, then the remaining
// usable primaries. Usable means both a DOS type (0x01, 0x04, 0x06, 0x0B, 0x0C or 0x0E) and FAT
// inside; a logical also needs a container of type 0x05 or 0x0F.
TEST(DriveLetters, AsDosGivesThemOnOneHardDisk) {
    struct Case {
        const char* name;
        std::vector<Partition> partitions;
        // Listed in letter order, which can differ from disk order: primaries at 100 and 200 with
        // logicals at 300 and 400 give C:100, D:300, E:400, F:200.
        std::vector<std::string> drives;
    };
    // The hidden types in these rows are the DOS types plus 0x10, such as 0x16 for 0x06. A
    // partition that is passed over uses up no letter, so the next usable one takes the letter it
    // would have had.
    const std::vector<Case> cases = {
        {"one primary FAT", {primary(1, 2048, 0x06, "FAT16")}, {"C:2048"}},
        {"a primary DOS cannot read comes first", {primary(1, 2048, 0x83, ""), primary(2, 9000, 0x0C, "FAT32")}, {"C:9000"}},
        {"logicals follow C:, other primaries last",
         {primary(1, 100, 0x06, "FAT16"), primary(3, 200, 0x01, "FAT12"), logical(5, 300, 0x06, "FAT16"),
          logical(6, 400, 0x0B, "FAT32", 0x0F)},
         {"C:100", "D:300", "E:400", "F:200"}},
        {"a logical DOS cannot read takes no letter",
         {primary(1, 100, 0x06, "FAT16"), logical(5, 300, 0x83, ""), logical(6, 400, 0x0E, "FAT16")},
         {"C:100", "D:400"}},
        {"no primary FAT: the logicals from C:",
         {primary(1, 100, 0x83, "ext4"), logical(5, 300, 0x06, "FAT16"), logical(6, 400, 0x04, "FAT16")},
         {"C:300", "D:400"}},
        {"nothing DOS can read", {primary(1, 100, 0x83, ""), logical(5, 300, 0x07, "ntfs")}, {}},
        {"every DOS type that holds FAT",
         {primary(1, 100, 0x01, "FAT12"), primary(2, 200, 0x04, "FAT16"), primary(3, 300, 0x06, "FAT16"),
          primary(4, 400, 0x0B, "FAT32"), logical(5, 500, 0x0C, "FAT32"), logical(6, 600, 0x0E, "FAT16")},
         {"C:100", "D:500", "E:600", "F:200", "G:300", "H:400"}},
        {"hidden types get none, and a hidden one before C: leaves C: free",
         {primary(1, 100, 0x16, "FAT16"), primary(2, 200, 0x06, "FAT16"), logical(5, 300, 0x11, "FAT12"),
          logical(6, 400, 0x14, "FAT16"), logical(7, 500, 0x1B, "FAT32"), logical(8, 600, 0x1C, "FAT32"),
          logical(9, 700, 0x1E, "FAT16"), logical(10, 800, 0x06, "FAT16")},
         {"C:200", "D:800"}},
        {"FAT in a partition of another type gets none",
         {primary(1, 100, 0x83, "FAT32"), primary(2, 200, 0x07, "FAT16"), primary(3, 300, 0x0C, "FAT32")}, {"C:300"}},
        {"a DOS type that is not formatted or not FAT gets none",
         {primary(1, 100, 0x06, ""), primary(2, 200, 0x0C, "ext4"), primary(3, 300, 0x0E, "FAT16")}, {"C:300"}},
        {"logicals only inside 0x05 and 0x0F containers",
         {primary(1, 100, 0x06, "FAT16"), logical(5, 300, 0x06, "FAT16", 0x85), logical(6, 400, 0x06, "FAT16", 0x0F)},
         {"C:100", "D:400"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing whole lists checks the letters, their order and that no extra drive appears.
        EXPECT_EQ(lettered(drivesOf(c.partitions)), c.drives);
    }
}

// One layout brings out the different wordings and shows which reason wins when several fit.
// Partition 4 has a foreign type and no file system, and is called not formatted; partition 5 has
// type 0x83 and ext4, and the file system is named rather than the type.
TEST(DriveLetters, EachPartitionSaysItsDriveOrWhyItHasNone) {
    DiskLayout layout;
    layout.partitions = {primary(1, 100, 0x16, "FAT16"),      primary(2, 200, 0x06, "FAT16"),
                         primary(3, 300, 0x83, "FAT32"),      primary(4, 400, 0x83, ""),
                         logical(5, 500, 0x83, "ext4"),       logical(6, 600, 0x0B, "FAT32"),
                         logical(7, 700, 0x06, "FAT12", 0x85), logical(8, 800, 0x0C, ""),
                         logical(9, 900, 0x1B, "FAT32")};
    // The drives must come from this same partition list, or the letters in the lines would not
    // belong to its partitions. Here partition 2 gets C: and the logical partition 6 gets D:.
    layout.drives = drivesOf(layout.partitions);
    EXPECT_EQ(partitionLines(layout),
              "  Partition 1: hidden FAT16 (type 0x16)\n"
              "  Partition 2: drive C: (FAT16)\n"
              "  Partition 3: FAT32 in a partition of type 0x83\n"
              "  Partition 4: not formatted\n"
              "  Partition 5: not FAT (ext4)\n"
              "  Partition 6: drive D: (FAT32)\n"
              "  Partition 7: FAT12 in an extended partition of type 0x85\n"
              "  Partition 8: not formatted\n"
              "  Partition 9: hidden FAT32 (type 0x1B)\n");
    EXPECT_EQ(partitionLines(DiskLayout{}), "") << "an image with no table has no partition lines";
}

TEST(DriveLetters, NoLetterPastZ) {
    std::vector<Partition> partitions;
    // Logical partitions are numbered from 5, because 1 to 4 belong to the primary table. The 26
    // made here are numbers 5 to 30, two more than the letters C to Z can serve.
    for (unsigned i = 0; i < 26; ++i) partitions.push_back(logical(5 + i, 100 * (i + 1), 0x06, "FAT16"));
    const std::vector<FatDrive> drives = drivesOf(partitions);
    // An assertion that stops the test, because back() below needs a list that isn't empty.
    ASSERT_EQ(drives.size(), 24u) << "C: to Z:";
    EXPECT_EQ(drives.back().letter, 'Z');
    // Filled by position, drives before partitions, so the order of the fields in DiskLayout
    // matters here.
    DiskLayout layout{drives, partitions};
    const std::string lines = partitionLines(layout);
    // Partition 28 takes Z:, which leaves 29 and 30 without a letter. The last one is looked for
    // as a whole line.
    EXPECT_NE(lines.find("  Partition 30: FAT16, with no drive letter left\n"), std::string::npos) << lines;
}

}  // namespace
}  // namespace kedro::testing

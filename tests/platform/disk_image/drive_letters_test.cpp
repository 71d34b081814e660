// The drive letters DOS gives the partitions of one disk, as a table over partition lists:
// no image is needed to see the rule.
#include <gtest/gtest.h>

#include "platform/disk_image/partitions.h"

namespace kedro::testing {
namespace {

Partition primary(std::uint64_t start, const char* fatType) { return Partition{start, 100, false, fatType}; }
Partition logical(std::uint64_t start, const char* fatType) { return Partition{start, 100, true, fatType}; }

// Each drive as "letter:start".
std::vector<std::string> lettered(const std::vector<FatDrive>& drives) {
    std::vector<std::string> shown;
    for (const FatDrive& drive : drives) shown.push_back(std::string(1, drive.letter) + ":" + std::to_string(drive.firstSector));
    return shown;
}

TEST(DriveLetters, AsDosGivesThemOnOneHardDisk) {
    struct Case {
        const char* name;
        std::vector<Partition> partitions;
        std::vector<std::string> drives;
    };
    const std::vector<Case> cases = {
        {"one primary FAT", {primary(2048, "FAT16")}, {"C:2048"}},
        {"a primary DOS cannot read comes first", {primary(2048, ""), primary(9000, "FAT32")}, {"C:9000"}},
        {"logicals follow C:, other primaries last",
         {primary(100, "FAT16"), primary(200, "FAT12"), logical(300, "FAT16"), logical(400, "FAT32")},
         {"C:100", "D:300", "E:400", "F:200"}},
        {"a logical DOS cannot read takes no letter",
         {primary(100, "FAT16"), logical(300, ""), logical(400, "FAT16")},
         {"C:100", "D:400"}},
        {"no primary FAT: the logicals from C:", {primary(100, ""), logical(300, "FAT16"), logical(400, "FAT16")},
         {"C:300", "D:400"}},
        {"nothing DOS can read", {primary(100, ""), logical(300, "")}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lettered(drivesOf(c.partitions)), c.drives);
    }
}

}  // namespace
}  // namespace kedro::testing

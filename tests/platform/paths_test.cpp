/*
 * Checks how DOS and POSIX path strings are split, joined and case-folded. The split cases run as
 * one parameterized test in which each table row gives a path and the four parts expected from it;
 * the other tests compare literal inputs and results. In the split table the separators stay with
 * the directory and the dot stays with the extension, so the four parts put end to end give the
 * path back.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

namespace kedro {
namespace {

struct SplitCase {
    const char* path;
    const char* drive;
    const char* directory;
    const char* baseName;
    const char* extension;
};

class SplitPath : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitPath, GivesDriveDirectoryBaseNameAndExtension) {
    const SplitCase& c = GetParam();
    const PathParts parts = splitPath(c.path);
    EXPECT_EQ(parts.drive, c.drive);
    EXPECT_EQ(parts.directory, c.directory);
    EXPECT_EQ(parts.baseName, c.baseName);
    EXPECT_EQ(parts.extension, c.extension);
}

// The last dot of the last component starts the extension, so file.tar.gz splits into file.tar and
// .gz. Either slash ends a directory.
INSTANTIATE_TEST_SUITE_P(
    DosAndPosixPaths, SplitPath,
    ::testing::Values(SplitCase{"C:\\SYS\\SERVER.EXE", "C:", "\\SYS\\", "SERVER", ".EXE"},
                      SplitCase{"C:SERVER.EXE", "C:", "", "SERVER", ".EXE"},
                      SplitCase{"SERVER", "", "", "SERVER", ""},
                      SplitCase{"/srv/nw/server.exe", "", "/srv/nw/", "server", ".exe"},
                      // a dot in a directory name is no extension
                      SplitCase{"./a.b/server", "", "./a.b/", "server", ""},
                      SplitCase{"C:\\A/B\\file.tar.gz", "C:", "\\A/B\\", "file.tar", ".gz"},
                      SplitCase{"dir/a_base_name_far_longer_than_eight.extension", "", "dir/",
                                "a_base_name_far_longer_than_eight", ".extension"}));

TEST(DriveLetter, IsALetterOfEitherCaseAndAColon) {
    struct Case {
        const char* path;
        bool drive;
    };
    // '@' and '[' are the neighbours of A-Z in ASCII, '`' and '{' those of a-z, so a range check
    // that is off by one fails here.
    for (const Case& c : {Case{"C:", true}, Case{"c:\\SERVER.EXE", true}, Case{"Z:SERVER", true},
                          Case{"C", false}, Case{"1:\\SERVER.EXE", false}, Case{"@:", false},
                          Case{"[:", false}, Case{"`:", false}, Case{"{:", false},
                          Case{"\\C:", false}, Case{"/srv/c:", false}, Case{"", false}}) {
        EXPECT_EQ(hasDriveLetter(c.path), c.drive) << c.path;
    }
}

TEST(MergePath, JoinsPartsAddingOnlyMissingSeparators) {
    EXPECT_EQ(mergePath("C:", "\\SYS\\", "SERVER$$", ".SWP"), "C:\\SYS\\SERVER$$.SWP");
    EXPECT_EQ(mergePath("C:", "", "SERVER$$", ".SWP"), "C:SERVER$$.SWP");
    EXPECT_EQ(mergePath("", "", "SERVER$$", ".SWP"), "SERVER$$.SWP");
    EXPECT_EQ(mergePath("", "/srv/nw/", "server", ".OLD"), "/srv/nw/server.OLD");
    // A directory without a closing separator gets a backslash even when it is written with
    // slashes, and an extension without a dot gets one.
    EXPECT_EQ(mergePath("", "/srv/nw", "server", "OLD"), "/srv/nw\\server.OLD");
    EXPECT_EQ(mergePath("D", "", "X", ""), "D:X");
}

TEST(SystemPath, TurnsBackslashesIntoSlashesAndKeepsTheDrive) {
    EXPECT_EQ(systemPath("C:\\VXSERVER\\SERVER.EXE"), "C:/VXSERVER/SERVER.EXE");
    EXPECT_EQ(systemPath("/tmp/Mixed\\Case"), "/tmp/Mixed/Case");
}

TEST(AsciiCase, FoldsOnlyLetters) {
    EXPECT_TRUE(equalsIgnoringAsciiCase(".old", ".OLD"));
    EXPECT_FALSE(equalsIgnoringAsciiCase(".OLD ", ".OLD"));
    EXPECT_EQ(toLowerAscii('Y'), 'y');
    // Setting bit 0x20 without a letter check would turn 0x1b into 0x3b.
    EXPECT_EQ(toLowerAscii('\x1b'), '\x1b');
}

}  // namespace
}  // namespace kedro

/*
 * Checks what is particular to the Win32 platform, against real files in a scratch folder. The
 * tests cover names that ignore case, the lock file's life, file identity, path forming, console
 * output and file attributes. Folder makes and removes the scratch folder, and RecordedOutput
 * stands in for standard output so that its bytes and characters can be compared. Several tests
 * put the platform in an inner block, because its destruction is part of what they check.
 */
#include "platform/windows/win32_platform.h"
#include "platform/windows/win32_console.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/run_sequence.h"
#include "sample_maker/sample_maker.h"
#include "swap/file_names.h"

namespace kedro {
namespace {

// A scratch folder named after the seed and the running test. It has to be made inside a test,
// since current_test_info() is null outside one. Two at once in the same test would share one
// path, so a loop must let the first go before it makes the next.
struct Folder {
    std::filesystem::path path;
    Folder() {
        path = std::filesystem::temp_directory_path() / ("kedro-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(path);
    }
    ~Folder() {
        // An error is dropped here, as a destructor must not throw; a file still open or read-only
        // can keep the folder in place.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return (path / name).string(); }
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Win32Open, NamesIgnoreCase) {
    Folder folder;
    writeText(folder / "FILE.BIN", "abc");
    Win32Platform platform;
    const Handle h = platform.openRead(folder / "file.bin");  // the file system ignores case
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform.length(h), 3);
    platform.close(h);
}

TEST(Win32Lock, TheLockFileGoesWithItsHolder) {
    Folder folder;
    writeText(folder / "OLD", "old");
    {
        // The lock lives as long as this object, so the block ends before the folder is looked at.
        Win32Platform first;
        ASSERT_EQ(first.lockFolderOf(folder / "OLD"), FolderLock::Locked);
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "SERVER$$.LCK")) << "the lock file goes with its holder";
}

TEST(Win32Lock, AStaleEmptyLockIsTakenOverAndAnythingElseStays) {
    Folder folder;
    writeText(folder / "OLD", "old");
    // A lock file of zero bytes is what counts as stale: it is taken over, and it goes with the
    // platform that took it.
    writeText(folder / "SERVER$$.LCK", "");
    {
        Win32Platform platform;
        EXPECT_EQ(platform.lockFolderOf(folder / "OLD"), FolderLock::Locked) << "a stale lock";
    }
    EXPECT_FALSE(std::filesystem::exists(folder / "SERVER$$.LCK"));
    // Four bytes are enough to make it somebody's file. The platform must report InTheWay and,
    // when it is destroyed, leave alone what it did not make.
    writeText(folder / "SERVER$$.LCK", "mine");
    {
        Win32Platform platform;
        EXPECT_EQ(platform.lockFolderOf(folder / "OLD"), FolderLock::InTheWay) << "a file with bytes";
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "SERVER$$.LCK")) << "never removed";
    std::filesystem::remove(folder / "SERVER$$.LCK");
    // A folder can hold the lock's name too, and it has to survive the attempt just as the file
    // with bytes does.
    std::filesystem::create_directory(folder / "SERVER$$.LCK");
    Win32Platform platform;
    EXPECT_EQ(platform.lockFolderOf(folder / "OLD"), FolderLock::InTheWay) << "a folder";
    EXPECT_TRUE(std::filesystem::is_directory(folder / "SERVER$$.LCK"));
}

TEST(Win32Identity, TheSameFileUnderAnotherCaseIsTheSame) {
    Folder folder;
    writeText(folder / "X", "x");
    Win32Platform platform;
    const Handle h = platform.openRead(folder / "X");
    // Starts as false, so a call that returns 0 without setting it fails the test.
    bool same = false;
    EXPECT_EQ(platform.sameFile(h, folder / "x", same), 0);
    EXPECT_TRUE(same);
    platform.close(h);
}

TEST(Win32Paths, CommandLinePathsAreHeldInUpperCase) {
    Win32Platform platform;
    EXPECT_EQ(platform.commandLinePath("c:\\vxserver\\server.exe"), "C:\\VXSERVER\\SERVER.EXE");
    // Win32's MAX_PATH of 260 counts the closing zero, which leaves 259 characters.
    EXPECT_EQ(platform.longestPath(), 259u);
}

// What the platform sends to standard output, kept.
struct RecordedOutput final : StandardOutput {
    // Chooses which of the two writing calls the console is expected to use; the test sets it
    // before it builds the Win32Console.
    bool console = false;
    std::string bytes;
    std::u16string wide;
    bool isConsole() override { return console; }
    int writeBytes(const char* data, std::size_t size) override {
        bytes.append(data, size);
        return 0;
    }
    int writeConsole(const std::u16string& text) override {
        wide += text;
        return 0;
    }
};

TEST(Win32Output, AConsoleGetsCharactersAndAPipeGetsTheBytes) {
    const std::string text = "\n\rSRV\xc3\x89\\SERV\xc3\x89R.EXE\a\n";
    for (const bool console : {true, false}) {
        SCOPED_TRACE(console ? "console" : "pipe");
        RecordedOutput output;
        output.console = console;
        {
            Win32Console standardOutput(output);
            // The first six bytes are \n, \r, S, R, V and 0xC3, the lead byte of a two-byte UTF-8
            // letter; 0x89 comes with the second call. For a console the lead byte must be held
            // back until then, so that the two become the one character U+00C9.
            standardOutput.writeText(text.substr(0, 6));  // cut inside the first letter
            standardOutput.writeText(text.substr(6));
            standardOutput.flushOutput();
        }
        if (console) {
            EXPECT_TRUE(output.wide == u"\n\rSRV\u00c9\\SERV\u00c9R.EXE\a\n");
            EXPECT_TRUE(output.bytes.empty());
        } else {
            EXPECT_EQ(output.bytes, text);
            EXPECT_TRUE(output.wide.empty());
        }
    }
}

// Win32 drops periods and spaces at the end of a name, so two spellings can mean one file. The
// names are brought to one form first, and the backup and target names are built from that form.
TEST(Win32Paths, NamesAreFormedAsWin32WillSeeThem) {
    const Win32Platform platform;
    EXPECT_EQ(platform.systemNameOf("SRV\\SERVER.OLD."), "SRV\\SERVER.OLD");
    EXPECT_EQ(platform.systemNameOf("SRV.\\SERVER.OLD "), "SRV\\SERVER.OLD");
    // A folder's name loses one period, not its spaces; names of periods alone stay.
    EXPECT_EQ(platform.systemNameOf("SRV..\\A. \\X"), "SRV.\\A. \\X");
    // At the end of the path a mixed run of periods and spaces goes as a whole: "B. . " becomes
    // "B".
    EXPECT_EQ(platform.systemNameOf("..\\...\\.\\B. . "), "..\\...\\.\\B");
    EXPECT_EQ(platform.systemNameOf("SRV\\"), "SRV\\");
    EXPECT_EQ(platform.systemNameOf("C:\\"), "C:\\");
    // Without the forming, "SERVER.OLD." would not look like a name ending in .OLD, though Windows
    // opens the same file.
    EXPECT_TRUE(isItselfABackup(platform, "SRV\\SERVER.OLD."));
    EXPECT_TRUE(isItselfABackup(platform, "SRV\\SERVER.OLD "));
    // "SERVER.EXE. " is first formed to SERVER.EXE, and only then does its extension give way to
    // OLD.
    EXPECT_EQ(backupPathFor(platform, "SRV\\SERVER.EXE. "), "SRV\\SERVER.OLD");
    EXPECT_EQ(targetPathFor(platform, "SRV.\\SERVER.EXE"), "SRV\\SERVER$$.SWP");
}

// For a missing file Win32 returns a value with all bits set. Under the mask of the test below
// that is all four attributes, which none of its cases sets, so a missing file cannot pass as a
// match.
DWORD attributesOf(const std::string& path) { return GetFileAttributesW(widen(path).c_str()); }

TEST(Win32Attributes, TheNewServerFileTakesTheOldOnesAndTheBackupKeepsThem) {
    // Only these four are compared. FILE_ATTRIBUTE_NORMAL means that no other is set, so in that
    // case the masked value is 0.
    const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    for (const DWORD attributes : {DWORD{FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
                                   DWORD{FILE_ATTRIBUTE_SYSTEM}, DWORD{FILE_ATTRIBUTE_NORMAL}}) {
        SCOPED_TRACE(attributes);
        Folder folder;
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({}));
        samples::writeFile(folder / "SERVER.EXE", samples::makeServer({}));
        ASSERT_TRUE(SetFileAttributesW(widen(folder / "SERVER.EXE").c_str(), attributes));
        const DWORD before = attributesOf(folder / "SERVER.EXE") & kept;
        RecordedOutput output;
        int status = -1;
        {
            // Platform and console are gone before the attributes are read, so the check sees what
            // a finished run leaves on the disk.
            Win32Platform platform;
            Win32Console console(output);
            status = runExchange(platform, console, {folder / "LOADER.EXE", folder / "SERVER.EXE"});
        }
        ASSERT_EQ(status, 0) << output.bytes;
        EXPECT_EQ(attributesOf(folder / "SERVER.EXE") & kept, before) << "the new server file";
        EXPECT_EQ(attributesOf(folder / "SERVER.OLD") & kept, before) << "the old one, now the backup";
        EXPECT_EQ(readText(folder / "SERVER.OLD").size(), samples::makeServer({}).size());
        // A read-only file would resist deletion, and the next turn of the loop uses the same
        // folder path, so the attributes are cleared while the folder still exists.
        for (const std::string name : {"SERVER.EXE", "SERVER.OLD"}) {
            SetFileAttributesW(widen(folder / name).c_str(), FILE_ATTRIBUTE_NORMAL);
        }
    }
}

}  // namespace
}  // namespace kedro

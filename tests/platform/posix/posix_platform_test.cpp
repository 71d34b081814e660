/*
 * Runs the POSIX platform against real files, with a temporary folder for nearly every test. A
 * handle comes from openRead or create, is used through seek, read and write, and ends with close.
 * Failures show as kNoHandle, -1 or another nonzero result, and the reason is then asked of the
 * same platform object through lastError or errorText. Written bytes may wait in memory, so the
 * tests read the file by another route only after flush or close. One test puts its own system
 * calls under the platform to make writes fail on demand.
 */
#include "platform/posix/posix_file.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace kedro::testing {
namespace {

void writeBytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A failed ASSERT returns from this helper only; the calling test carries on with the file
    // missing or incomplete.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

TEST(PosixOpen, ReadsOnlyRegularFilesAndNeverHangs) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
    PosixPlatform platform;
    EXPECT_EQ(platform.errorText(), "Error 0\n");
    EXPECT_EQ(platform.openRead(folder.path), kNoHandle);
    EXPECT_EQ(platform.errorText(), "Is a directory\n");
    // A plain blocking open of a fifo for reading waits until a writer appears, and none ever does
    // here, so openRead has to come back by itself.
    EXPECT_EQ(platform.openRead(folder / "fifo"), kNoHandle);
    EXPECT_EQ(platform.errorText(), "Invalid argument\n");
    EXPECT_EQ(platform.openRead("/dev/null"), kNoHandle);
    EXPECT_EQ(platform.errorText(), "Invalid argument\n");
    EXPECT_EQ(platform.openRead(folder / "missing"), kNoHandle);
    EXPECT_EQ(platform.errorText(), "No such file or directory\n");
}

TEST(PosixOpen, BackslashesSeparateDirectoriesAndCaseIsKept) {
    TempFolder folder;
    ASSERT_EQ(::mkdir((folder / "Sub").c_str(), 0755), 0);
    writeBytes(folder / "Sub/File.Exe", "abc");
    PosixPlatform platform;
    const Handle h = platform.openRead(folder.path + "\\Sub\\File.Exe");
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform.length(h), 3);
    char bytes[8];
    EXPECT_EQ(platform.read(h, bytes, 8), 3);
    EXPECT_EQ(platform.read(h, bytes, 8), 0);
    platform.close(h);
    // Needs a temporary folder on a file system that tells upper and lower case apart.
    EXPECT_EQ(platform.openRead(folder / "SUB/FILE.EXE"), kNoHandle);
}

TEST(PosixErrors, TheLastErrorIsTheLayersOwn) {
    TempFolder folder;
    writeBytes(folder / "present", "x");
    PosixPlatform platform;
    EXPECT_EQ(platform.openRead(folder / "missing"), kNoHandle);
    // Successful operations, and library calls that touch errno, leave it alone.
    const Handle h = platform.openRead(folder / "present");
    ASSERT_NE(h, kNoHandle);
    // EPERM differs from the ENOENT recorded by the failed open, so an answer taken from the
    // global errno would show up below.
    errno = EPERM;
    (void)::isatty(h);
    PosixConsole().writeText("");
    platform.close(h);
    EXPECT_EQ(platform.lastError(), ENOENT);
    EXPECT_EQ(platform.errorText(), "No such file or directory\n");
}

TEST(PosixCreate, MakesOnlyNewFilesAndNeverEmptiesOrFollowsOne) {
    TempFolder folder;
    writeBytes(folder / "victim", "precious");
    ASSERT_EQ(::symlink((folder / "victim").c_str(), (folder / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((folder / "dir").c_str(), 0700), 0);
    PosixPlatform platform;
    // The link leads to an existing file, yet its reason differs from that file's own: the link
    // itself is refused and not followed.
    for (const auto& [name, reason] : std::vector<std::pair<std::string, std::string>>{
             {"link", "Too many levels of symbolic links\n"}, {"victim", "File exists\n"}, {"dir", "Is a directory\n"}}) {
        EXPECT_EQ(platform.create(folder / name), kNoHandle) << name;
        EXPECT_EQ(platform.errorText(), reason) << name;
    }
    EXPECT_EQ(readWholeFile(folder / "victim"), "precious");
    EXPECT_EQ(platform.kindOf(folder / "victim"), PathKind::RegularFile);
    EXPECT_EQ(platform.kindOf(folder / "link"), PathKind::SymbolicLink);
    EXPECT_EQ(platform.kindOf(folder / "dir"), PathKind::Folder);
    EXPECT_EQ(platform.kindOf(folder / "none"), PathKind::Missing);

    const Handle h = platform.create(folder / "new");
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform.write(h, "ab", 2), 2);
    EXPECT_EQ(platform.position(h), 2);
    EXPECT_EQ(platform.flush(h), 0);
    platform.close(h);
    EXPECT_EQ(readWholeFile(folder / "new"), "ab");
}

// Fails every pwrite once armed, as a disk that has gone bad.
struct FailingWrites : SystemCalls {
    bool armed = false;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t at) override {
        // Until armed, calls go to the real pwrite, so the same file can first be filled normally.
        if (!armed) return SystemCalls::pwrite(fd, data, size, at);
        errno = EIO;
        return -1;
    }
};

TEST(PosixFileBuffers, AHeldBackWriteThatFailsFailsTheNextWriteNeverARead) {
    TempFolder folder;
    // Declared before the platform so that it is destroyed after it; the platform goes on calling
    // it, which is why arming it later takes effect.
    FailingWrites calls;
    PosixPlatform platform(calls);
    const Handle h = platform.create(folder / "f");
    ASSERT_NE(h, kNoHandle);
    const std::string block(200000, 'a');
    ASSERT_EQ(platform.write(h, block.data(), static_cast<std::int32_t>(block.size())), 200000);
    char node[8];
    platform.seek(h, 100);
    ASSERT_EQ(platform.read(h, node, 8), 8);
    // Bytes 104 to 107 lie inside the piece just read at 100, so the write changes the block in
    // memory and succeeds without reaching the disk.
    platform.seek(h, 104);
    ASSERT_EQ(platform.write(h, "LINK", 4), 4) << "held back with the block read";
    calls.armed = true;
    // Offset 150000 is far from the changed block, so reading there forces that block out, and
    // this is where the armed pwrite fails. The read still returns its 8 bytes, and the error is
    // kept for the next write.
    platform.seek(h, 150000);
    EXPECT_EQ(platform.read(h, node, 8), 8) << "the read that sends the block back still reads";
    EXPECT_EQ(platform.write(h, "LINK", 4), -1);
    EXPECT_EQ(platform.errorText(), "Input/output error\n");
    // Reporting the error once does not clear it: writeOut and flush fail as well.
    EXPECT_EQ(platform.writeOut(h), -1);
    EXPECT_EQ(platform.flush(h), -1);
    platform.close(h);
}

TEST(PosixLinks, ASecondNameAndAReplacingRename) {
    TempFolder folder;
    writeBytes(folder / "old", "old");
    writeBytes(folder / "new", "new");
    PosixPlatform platform;
    EXPECT_EQ(platform.link(folder / "old", folder / "backup"), 0);
    EXPECT_EQ(platform.link(folder / "new", folder / "backup"), -1);
    EXPECT_EQ(platform.lastError(), EEXIST);
    // Unlike link, replace takes over a name in use. The backup keeps its text because it is a
    // second name for the old file, and the rename only moves the name "old" to another file.
    EXPECT_EQ(platform.replace(folder / "new", folder / "old"), 0);
    EXPECT_EQ(readWholeFile(folder / "old"), "new");
    EXPECT_EQ(readWholeFile(folder / "backup"), "old");
    EXPECT_FALSE(fileExists(folder / "new"));
}

TEST(PosixLock, OneRunAtATimeInAFolder) {
    TempFolder folder;
    writeBytes(folder / "s", "s");
    PosixPlatform first;
    PosixPlatform second;
    EXPECT_EQ(first.lockFolderOf(folder / "s"), FolderLock::Locked);
    // Both platforms live in one process, so the lock must conflict even there. POSIX fcntl record
    // locks belong to the process and would let the second one in.
    EXPECT_EQ(second.lockFolderOf(folder / "s"), FolderLock::Busy);
    EXPECT_EQ(second.lockFolderOf(folder / "missing/s"), FolderLock::Unavailable);
}

TEST(PosixWrite, AFullDiskGivesTheShortCountNotAFailure) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full here";
    PosixFile file(realSystemCalls(), fd);
    int error = 0;
    // No space gives a count of 0 with the reason in error, whereas the I/O error in the test with
    // failing writes gives -1.
    EXPECT_EQ(file.write("abcd", 4, error), 0);
    EXPECT_EQ(error, ENOSPC);
    // A whole chunk waits to be gathered; the full disk shows when it goes out.
    const std::string chunk(4096, 'x');
    // Cleared so that the ENOSPC checked below cannot be left over from the first write.
    error = 0;
    EXPECT_EQ(file.write(chunk.data(), 4096, error), 4096);
    EXPECT_EQ(file.writeOut(error), 0);
    EXPECT_EQ(error, ENOSPC);
    ::close(fd);
}

TEST(PosixFileBuffers, ReadsAndWritesAgreeWhateverIsGatheredOrReadAhead) {
    TempFolder folder;
    PosixPlatform platform;
    const Handle h = platform.create(folder / "f");
    ASSERT_NE(h, kNoHandle);
    std::string expected;
    // 40 chunks of 4096 bytes make 163840, and the tail brings the file to 163844. Each chunk has
    // its own letter up to 'z', then the letters start again.
    for (int i = 0; i < 40; ++i) {  // 160 KiB of whole chunks, then a short one
        const std::string chunk(4096, static_cast<char>('a' + i % 26));
        ASSERT_EQ(platform.write(h, chunk.data(), 4096), 4096);
        expected += chunk;
    }
    ASSERT_EQ(platform.write(h, "tail", 4), 4);
    expected += "tail";
    EXPECT_EQ(platform.position(h), static_cast<std::int32_t>(expected.size()));
    // Read a piece, write over it, read it again: the new bytes show.
    char piece[8] = {};
    // Offset 5000 lies in the second chunk, so the piece is eight 'b's, and after the write at
    // 5004 it must read "bbbbLINK".
    platform.seek(h, 5000);
    ASSERT_EQ(platform.read(h, piece, 8), 8);
    EXPECT_EQ(std::string(piece, 8), expected.substr(5000, 8));
    platform.seek(h, 5004);
    ASSERT_EQ(platform.write(h, "LINK", 4), 4);
    expected.replace(5004, 4, "LINK");
    platform.seek(h, 5000);
    ASSERT_EQ(platform.read(h, piece, 8), 8);
    EXPECT_EQ(std::string(piece, 8), expected.substr(5000, 8));
    // Past the end a read gives nothing.
    platform.seek(h, 1u << 30);
    EXPECT_EQ(platform.read(h, piece, 8), 0);
    EXPECT_EQ(platform.flush(h), 0);
    // Read before close, so it is flush alone that must have brought the bytes to the file.
    EXPECT_EQ(readWholeFile(folder / "f"), expected) << "flushed means in the file";
    platform.close(h);
    EXPECT_EQ(readWholeFile(folder / "f"), expected);
}

TEST(PosixRename, NeverReplacesAnExistingFile) {
    TempFolder folder;
    writeBytes(folder / "old", "old");
    writeBytes(folder / "new", "new");
    PosixPlatform platform;
    // The system's rename() would silently replace the target, so the platform has to refuse a
    // name in use, leaving both files as they were.
    EXPECT_NE(platform.rename(folder / "new", folder / "old"), 0);
    EXPECT_EQ(platform.errorText(), "File exists\n");
    EXPECT_EQ(readWholeFile(folder / "old"), "old");
    EXPECT_EQ(readWholeFile(folder / "new"), "new");
    EXPECT_EQ(platform.rename(folder / "new", folder / "third"), 0);
    EXPECT_EQ(readWholeFile(folder / "third"), "new");
    EXPECT_FALSE(fileExists(folder / "new"));
    EXPECT_EQ(platform.remove(folder / "third"), 0);
    EXPECT_NE(platform.remove(folder / "third"), 0);
    EXPECT_EQ(platform.flushDirectoryOf(folder / "old"), 0);
}

TEST(PosixIdentity, HardAndSymbolicLinksNameTheSameFile) {
    TempFolder folder;
    writeBytes(folder / "file", "x");
    writeBytes(folder / "other", "x");
    ASSERT_EQ(::link((folder / "file").c_str(), (folder / "hard").c_str()), 0);
    ASSERT_EQ(::symlink("file", (folder / "soft").c_str()), 0);
    PosixPlatform platform;
    const Handle h = platform.openRead(folder / "file");
    EXPECT_EQ(platform.isSameFile(h, folder / "hard"), 1);
    EXPECT_EQ(platform.isSameFile(h, folder / "soft"), 1);
    // Both files hold "x", so equal contents do not count as identity. A missing path also answers
    // 0 and not an error.
    EXPECT_EQ(platform.isSameFile(h, folder / "other"), 0);
    EXPECT_EQ(platform.isSameFile(h, folder / "missing"), 0);
    platform.close(h);
}

TEST(PosixLength, AFileBeyond32BitPositionsHasNoLength) {
    TempFolder folder;
    const int fd = ::open((folder / "big").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 0x80000000 is 2147483648, one more than the largest signed 32-bit value. The file is sparse,
    // so its size costs no disk space.
    if (::ftruncate(fd, 0x80000000LL) != 0) GTEST_SKIP() << "no sparse files here";
    PosixPlatform platform;
    EXPECT_EQ(platform.length(fd), -1);
    ::close(fd);
}

}  // namespace
}  // namespace kedro::testing

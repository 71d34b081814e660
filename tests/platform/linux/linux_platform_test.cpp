/*
 * Exercises the platform layer's files against real ones: which paths open, which error is
 * remembered, and how buffered reads and writes behave. Data written through a handle may be held
 * back in memory, so the tests compare three views of it: what a later read returns, what reaches
 * the file after a flush, and which call reports a write that failed late. Failures come from a
 * SystemCalls subclass that can be switched to fail, and from /dev/full. Most tests go through
 * LinuxPlatform; the full disk test drives LinuxFile directly on a descriptor it opens and closes
 * itself.
 */
#include "platform/linux/linux_file.h"
#include "platform/linux/linux_console.h"
#include "platform/linux/linux_platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/process.h"

namespace kedro::testing {
namespace {

void writeBytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A plain read-only open of a FIFO waits until some writer opens it, and here there is none, so a
// blocking open would hang the test. Both the FIFO and the device must end as EINVAL, whose text
// is checked.
TEST(LinuxOpen, ReadsOnlyRegularFilesAndNeverHangs) {
    TempFolder folder;
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
    LinuxPlatform platform;
    EXPECT_EQ(platform.openRead(folder / "fifo"), kNoHandle);
    EXPECT_EQ(platform.errorText(), "Invalid argument\n");
    EXPECT_EQ(platform.openRead("/dev/null"), kNoHandle);
    EXPECT_EQ(platform.errorText(), "Invalid argument\n");
}

TEST(LinuxOpen, BackslashesSeparateDirectoriesAndCaseIsKept) {
    TempFolder folder;
    ASSERT_EQ(::mkdir((folder / "Sub").c_str(), 0755), 0);
    writeBytes(folder / "Sub/File.Exe", "abc");
    LinuxPlatform platform;
    const Handle h = platform.openRead(folder.path + "\\Sub\\File.Exe");
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform.length(h), 3);
    platform.close(h);
    // The same path in capitals must not be found: only the separators are translated, never the
    // letters.
    EXPECT_EQ(platform.openRead(folder / "SUB/FILE.EXE"), kNoHandle);
}

TEST(LinuxErrors, TheLastErrorIsTheLayersOwn) {
    TempFolder folder;
    writeBytes(folder / "present", "x");
    LinuxPlatform platform;
    EXPECT_EQ(platform.openRead(folder / "missing"), kNoHandle);
    // Successful operations, and library calls that touch errno, leave it alone.
    const Handle h = platform.openRead(folder / "present");
    ASSERT_NE(h, kNoHandle);
    // Plants a foreign value in errno, and isatty on a regular file then sets it to ENOTTY.
    // lastError() must still give the ENOENT of the earlier failed open, which shows that it is
    // kept apart from errno.
    errno = EPERM;
    (void)::isatty(h);
    LinuxConsole().writeText("");
    platform.close(h);
    EXPECT_EQ(platform.lastError(), ENOENT);
    EXPECT_EQ(platform.errorText(), "No such file or directory\n");
}

// Fails every pwrite once armed, as a disk that has gone bad.
struct FailingWrites : SystemCalls {
    bool armed = false;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t at) override {
        if (!armed) return SystemCalls::pwrite(fd, data, size, at);
        errno = EIO;
        return -1;
    }
};

// The write at 104 lands in the block that the read at 100 brought in, so it succeeds without
// reaching the disk. Reading at 150000 forces that block out, and its pwrite fails, but the read
// has its own data and succeeds. The error is kept for the next write, and writeOut and flush go
// on reporting it.
TEST(LinuxFileBuffers, AHeldBackWriteThatFailsFailsTheNextWriteNeverARead) {
    TempFolder folder;
    FailingWrites calls;
    LinuxPlatform platform(calls);
    const Handle h = platform.create(folder / "f");
    ASSERT_NE(h, kNoHandle);
    const std::string block(200000, 'a');
    ASSERT_EQ(platform.write(h, block.data(), static_cast<std::int32_t>(block.size())), 200000);
    char node[8];
    platform.seek(h, 100);
    ASSERT_EQ(platform.read(h, node, 8), 8);
    platform.seek(h, 104);
    ASSERT_EQ(platform.write(h, "LINK", 4), 4) << "held back with the block read";
    // Armed only now, so the first 200000 bytes and the read before it work normally and the
    // held-back bytes are the first to fail.
    calls.armed = true;
    platform.seek(h, 150000);
    EXPECT_EQ(platform.read(h, node, 8), 8) << "the read that sends the block back still reads";
    EXPECT_EQ(platform.write(h, "LINK", 4), -1);
    EXPECT_EQ(platform.errorText(), "Input/output error\n");
    EXPECT_EQ(platform.writeOut(h), -1);
    EXPECT_EQ(platform.flush(h), -1);
    platform.close(h);
}

TEST(LinuxWrite, AFullDiskGivesTheShortCountNotAFailure) {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full here";
    LinuxFile file(realSystemCalls(), fd);
    // Starts at -1 so that the 0 checked below must have been stored by write itself.
    std::int32_t written = -1;
    EXPECT_EQ(file.write("abcd", 4, written), ENOSPC);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(file.failure(), 0) << "a full disk fails no file";
    // A whole chunk waits to be gathered; the full disk shows when it goes out.
    const std::string chunk(4096, 'x');
    // Unlike the 4 bytes above, a whole chunk is accepted into memory and reported as written;
    // ENOSPC appears only at writeOut.
    EXPECT_EQ(file.write(chunk.data(), 4096, written), 0);
    EXPECT_EQ(written, 4096);
    EXPECT_EQ(file.writeOut(), ENOSPC);
    EXPECT_EQ(file.failure(), 0);
    ::close(fd);
}

TEST(LinuxFileBuffers, ReadsAndWritesAgreeWhateverIsGatheredOrReadAhead) {
    TempFolder folder;
    LinuxPlatform platform;
    const Handle h = platform.create(folder / "f");
    ASSERT_NE(h, kNoHandle);
    std::string expected;
    for (int i = 0; i < 40; ++i) {  // 160 KiB of whole chunks, then a short one
        // The letter changes with each chunk, so a chunk put in its neighbour's place would show
        // in the comparison.
        const std::string chunk(4096, static_cast<char>('a' + i % 26));
        ASSERT_EQ(platform.write(h, chunk.data(), 4096), 4096);
        expected += chunk;
    }
    ASSERT_EQ(platform.write(h, "tail", 4), 4);
    expected += "tail";
    EXPECT_EQ(platform.position(h), static_cast<std::int32_t>(expected.size()));
    // Read a piece, write over it, read it again: the new bytes show.
    char piece[8] = {};
    // Offset 5000 lies in the second chunk, bytes 4096 to 8191, so the piece reads as eight times
    // 'b'. Writing at 5004 replaces its second half, and the next read must give "bbbbLINK".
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
    // Read through the path while the handle is still open, so it is the flush and not the close
    // that must have put the bytes there.
    EXPECT_EQ(readWholeFile(folder / "f"), expected) << "flushed means in the file";
    platform.close(h);
    EXPECT_EQ(readWholeFile(folder / "f"), expected);
}

TEST(LinuxLength, AFileBeyond32BitPositionsHasNoLength) {
    TempFolder folder;
    const int fd = ::open((folder / "big").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 0x80000000 is 2147483648, one more than the largest signed 32-bit value. Extending with
    // ftruncate leaves a hole, so the size costs almost no disk space.
    if (::ftruncate(fd, 0x80000000LL) != 0) GTEST_SKIP() << "no sparse files here";
    LinuxPlatform platform;
    EXPECT_EQ(platform.length(fd), -1);
    ::close(fd);
}

}  // namespace
}  // namespace kedro::testing

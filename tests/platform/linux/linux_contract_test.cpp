// The seam's promises on the POSIX layer, in a temporary folder; and the two of its own
// limits the suite cannot tell from the double: the longest path and the folder's flush.
#include "platform/contract_suite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cli/run_sequence.h"
#include "platform/linux/linux_platform.h"
#include "sample_maker/sample_maker.h"
#include "support/memory_platform.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// Gives the shared suite a real LinuxPlatform over a temporary folder. Its helpers go to the
// system directly, not through the platform, so what they put and see does not depend on the code
// being checked.
class LinuxPlace final : public ContractPlace {
public:
    Platform& platform() override { return platform_; }
    std::unique_ptr<Platform> secondRun() override { return std::make_unique<LinuxPlatform>(); }
    // Backslashes stay as they are, so the platform gets the name as the suite wrote it; the
    // helpers below turn them into slashes through systemName.
    std::string path(const std::string& name) const override { return folder_ / name; }
    void put(const std::string& name, const std::string& bytes) override {
        const int fd = ::open(systemName(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << name;
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // A missing file gives nullopt and an empty one an empty string, so the suite can tell them
    // apart.
    std::optional<std::string> bytesOf(const std::string& name) override {
        if (!fileExists(systemName(name))) return std::nullopt;
        return readWholeFile(systemName(name));
    }
    void makeFolder(const std::string& name) override { ASSERT_EQ(::mkdir(systemName(name).c_str(), 0755), 0); }
    // The target is stored as given, so a relative one is looked up from the link's own folder,
    // and it need not exist.
    void makeSymbolicLink(const std::string& name, const std::string& target) override {
        ASSERT_EQ(::symlink(target.c_str(), systemName(name).c_str()), 0);
    }
    std::optional<bool> forThisUserAlone(const std::string& name) override {
        struct stat info {};
        if (::lstat(systemName(name).c_str(), &info) != 0) return std::nullopt;
        // No right for group or others may be set: 0600 gives true, while 0644 leaves 044 and
        // gives false. lstat looks at a link itself, not at its target.
        return (info.st_mode & 077) == 0;
    }

private:
    std::string systemName(std::string name) const {
        std::replace(name.begin(), name.end(), '\\', '/');
        return folder_ / name;
    }

    // Declared before platform_, so it is destroyed after it.
    TempFolder folder_;
    LinuxPlatform platform_;
};

PlatformCase linuxCase() {
    // The underscore matters: GCC's GNU dialects define the bare word linux as a macro.
    PlatformCase linux_;
    linux_.name = "Linux";
    linux_.make = [] { return std::make_unique<LinuxPlace>(); };
    linux_.symbolicLinks = true;
    return linux_;
}

INSTANTIATE_TEST_SUITE_P(Linux, PlatformContract, ::testing::Values(linuxCase()), caseName);

// A path of exactly `length` bytes in `folder`, its folders made: names of 100 bytes, then
// the file's name.
std::string deepPath(const std::string& folder, std::size_t length) {
    std::string path = folder;
    // Each round adds 101 bytes and stops with at most 201 left, so the last name has at most 200
    // bytes, below the usual limit of 255. From a folder of 20 bytes to 4095, 39 rounds reach 3959
    // and the file's name takes 135. The folder must be at least two bytes shorter than length, or
    // the unsigned subtraction wraps.
    while (length - path.size() > 201) {
        path += "/" + std::string(100, 'd');
        ::mkdir(path.c_str(), 0755);
    }
    return path + "/" + std::string(length - path.size() - 1, 'f');
}

TEST(LinuxPathLimit, APathOf4095BytesIsTakenAndOneOf4096Refused) {
    TempFolder folder;
    LinuxPlatform platform;
    // Linux's PATH_MAX of 4096 counts the closing zero byte, which leaves 4095 for the path.
    EXPECT_EQ(platform.longestPath(), 4095u);
    const std::string longest = deepPath(folder.path, 4095);
    // The extra byte goes to the last name, which stays short enough, so only the whole length can
    // be at fault.
    const std::string tooLong = longest + "f";
    ASSERT_EQ(longest.size(), 4095u);
    ASSERT_EQ(tooLong.size(), 4096u);
    ASSERT_TRUE(samples::writeFile(longest, samples::makeLoader({})));

    EXPECT_TRUE(platform.nameFits(longest));
    EXPECT_FALSE(platform.nameFits(tooLong));
    EXPECT_EQ(platform.lastError(), ENAMETOOLONG);

    // The front end takes the longest path to the system, which opens it; the server file
    // is what is missing.
    const std::string server = folder / "SERVER.EXE";
    MemoryPlatform console;
    // Both runs return 1, so only the output tells them apart: this one must complain of the
    // server file, the next of the path itself.
    EXPECT_EQ(runExchange(platform, console, {longest, server}), 1);
    EXPECT_EQ(console.output(), kBanner + "\a\n  Error opening file " + server + " : No such file or directory\n\n\n");

    MemoryPlatform refused;
    EXPECT_EQ(runExchange(platform, refused, {tooLong, server}), 1);
    EXPECT_EQ(refused.output(), kBanner + "\a\n  ERROR: Path " + tooLong + " is too long!\n\n");
}

TEST(LinuxFolderFlush, TheFolderItselfGoesToStableStorage) {
    TempFolder folder;
    const std::string folderName = folder.path + "/";
    std::size_t flushCall = 0;
    {
        ScriptedSystemCalls calls;
        LinuxPlatform platform(calls);
        // SERVER.EXE is never made; only the folder part of its path counts.
        ASSERT_EQ(platform.flushDirectoryOf(folder / "SERVER.EXE"), 0);
        const auto& log = calls.calls();
        const auto named = [&](const char* name) {
            // The name is captured by copy because the returned lambda outlives the outer call's
            // parameter.
            return [&, name](const SystemCall& call) { return call.name == name && call.file == folderName; };
        };
        const auto opened = std::find_if(log.begin(), log.end(), named("open"));
        ASSERT_NE(opened, log.end()) << "the folder is opened";
        // Each search starts after the last find, so open, fsync and close must come in that
        // order, though other calls may lie between.
        const auto synced = std::find_if(opened + 1, log.end(), named("fsync"));
        ASSERT_NE(synced, log.end()) << "an fsync of the folder's own descriptor after its open";
        EXPECT_NE(std::find_if(synced + 1, log.end(), named("close")), log.end()) << "and the folder closed after it";
        // Counted from 1, so an fsync at index 1 is call 2. The run below makes the same calls up
        // to there, so the planned fault hits the fsync.
        flushCall = static_cast<std::size_t>(synced - log.begin()) + 1;
    }
    // The folder's flush is the call's answer.
    ScriptedSystemCalls failing;
    failing.plan(flushCall, ScriptedSystemCalls::Fault::Fail);
    LinuxPlatform platform(failing);
    EXPECT_EQ(platform.flushDirectoryOf(folder / "SERVER.EXE"), -1);
    // The folder is closed after the failed fsync, and the fsync's error must still be the one
    // reported.
    EXPECT_EQ(platform.lastError(), EIO);
    EXPECT_TRUE(failing.openDescriptors().empty()) << "the folder is closed again";
}

}  // namespace
}  // namespace kedro::testing

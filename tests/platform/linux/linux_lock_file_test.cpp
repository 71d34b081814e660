// The lock file beside the files a run writes: what stands at its name decides.
#include "platform/linux/linux_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "sample_maker/sample_maker.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

// Each case prepares the lock's name, lets one platform try to lock, and looks at the name again
// after that platform is destroyed. Where the lock is won, a second platform checks that it is
// really held.
TEST(LinuxLockFile, WhatStandsAtTheLocksNameDecides) {
    struct Case {
        const char* name;
        // Returns whether the preparation worked, so a broken set-up fails the test instead of
        // giving a misleading answer.
        std::function<bool(const std::filesystem::path&)> place;  // at the lock's name
        FolderLock answer;
        bool staysAfter;  // something is still at the lock's name once the platform ends
    };
    const std::vector<Case> cases = {
        {"nothing", [](const auto&) { return true; }, FolderLock::Locked, false},
        {"a stale empty lock", [](const auto& p) { return samples::writeFile(p, {}); }, FolderLock::Locked, false},
        {"a file with bytes", [](const auto& p) { return samples::writeFile(p, samples::Bytes(3, 7)); },
         FolderLock::InTheWay, true},
        {"an empty file with a second name",
         [](const auto& p) { return samples::writeFile(p, {}) && ::link(p.c_str(), (p.string() + "2").c_str()) == 0; },
         FolderLock::InTheWay, true},
        {"a folder", [](const auto& p) { return std::filesystem::create_directory(p); }, FolderLock::InTheWay, true},
        {"a symbolic link",
         [](const auto& p) {
             // The link leads to an empty regular file, which under its own name would count as a
             // stale lock and be taken. Only the link itself makes the answer InTheWay.
             std::filesystem::create_symlink(p.parent_path() / "elsewhere", p);
             return samples::writeFile(p.parent_path() / "elsewhere", {});
         },
         FolderLock::InTheWay, true},
        {"a FIFO", [](const auto& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, FolderLock::InTheWay, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::filesystem::path lock = folder / "SERVER$$.LCK";
        ASSERT_TRUE(c.place(lock));
        {
            // The scope matters: the lock is held until the platform is destroyed, and the checks
            // after the brace look at what that leaves behind.
            LinuxPlatform platform;
            EXPECT_EQ(platform.lockFolderOf(folder / "SERVER.EXE"), c.answer);
            if (c.answer == FolderLock::Locked) {
                EXPECT_TRUE(std::filesystem::is_regular_file(lock)) << "held while the run lasts";
                LinuxPlatform second;
                // A different program name in the same folder still meets the lock, because the
                // lock belongs to the folder and not to the program.
                EXPECT_EQ(second.lockFolderOf(folder / "OTHER.EXE"), FolderLock::Busy);
                EXPECT_EQ(second.probeFolderLockOf(folder / "OTHER.EXE"), FolderLock::Busy);
            }
        }
        // symlink_status looks at the link itself, so a link left in place counts as standing
        // there whatever it points to.
        EXPECT_EQ(std::filesystem::symlink_status(lock).type() != std::filesystem::file_type::not_found, c.staysAfter)
            << "the holder removes its lock; anything else stays";
        if (std::string(c.name) == "a file with bytes") {
            EXPECT_EQ(std::filesystem::file_size(lock), 3u) << "never emptied";
        }
    }
}

TEST(LinuxLockFile, AProbeMakesNothingAndAMissingFolderCannotBeLocked) {
    TempFolder folder;
    LinuxPlatform platform;
    // For a probe, Locked means that the lock could be had; as the next check shows, no file is
    // made to find that out.
    EXPECT_EQ(platform.probeFolderLockOf(folder / "SERVER.EXE"), FolderLock::Locked);
    EXPECT_FALSE(std::filesystem::exists(folder / "SERVER$$.LCK")) << "a run that writes nothing makes no lock file";
    LinuxPlatform other;
    EXPECT_EQ(other.lockFolderOf(folder / "NOWHERE/SERVER.EXE"), FolderLock::Unavailable);
    // The reason remains readable after the answer: Unavailable comes with the system's ENOENT for
    // the missing folder.
    EXPECT_EQ(other.lastError(), ENOENT);
}

}  // namespace
}  // namespace kedro::testing

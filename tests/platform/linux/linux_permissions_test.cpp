// The old file's rights given to the new one where the file system lacks fchmod or fchown
// (a FUSE FAT volume): nothing to keep only where the new file already shows them.
#include "platform/linux/linux_platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/scripted_system_calls.h"
#include "sample_maker/sample_maker.h"

namespace kedro::testing {
namespace {

TEST(LinuxPermissions, AnUnimplementedChangeIsNoFailureOnlyWhereTheNewFileAlreadyMatches) {
    struct Case {
        const char* refused;
        int error;
        mode_t oldMode;
        int result;  // 0, or the error the call ends with
    };
    // The new file is made 0600; an old file of 0600 shows the same mode already.
    const std::vector<Case> cases = {
        {"fchmod", ENOSYS, 0600, 0},          {"fchmod", ENOSYS, 0644, ENOSYS},
        {"fchmod", EOPNOTSUPP, 0600, 0},      {"fchmod", EOPNOTSUPP, 0755, EOPNOTSUPP},
        {"fchmod", EIO, 0600, EIO},           {"fchown", ENOSYS, 0644, 0},  // the owner is this user's
        {"fchown", EOPNOTSUPP, 0644, 0},      {"fchown", EIO, 0644, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.refused) + " " + std::to_string(c.error) + " " + std::to_string(c.oldMode));
        TempFolder folder;
        const std::string oldPath = folder / "SERVER.EXE";
        ASSERT_TRUE(samples::writeFile(oldPath, samples::Bytes(10, 1)));
        ASSERT_EQ(::chmod(oldPath.c_str(), c.oldMode), 0);
        ScriptedSystemCalls calls;
        calls.refuse(c.refused, c.error);
        LinuxPlatform platform(calls);
        const Handle from = platform.openRead(oldPath);
        const Handle to = platform.create(folder / "SERVER$$.SWP");
        ASSERT_GE(from, 0);
        ASSERT_GE(to, 0);
        const int given = platform.copyPermissions(from, to);
        EXPECT_EQ(given, c.result == 0 ? 0 : -1);
        if (c.result != 0) {
            EXPECT_EQ(platform.lastError(), c.result);
        }
        platform.close(from);
        platform.close(to);
    }
}

}  // namespace
}  // namespace kedro::testing

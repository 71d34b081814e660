// What mtools is given to run with: the settings fixed here and the caller's PATH and TZ,
// nothing more; and nothing runs before the runner is confined to a folder of ours.
#include "platform/disk_image/mtools_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace kedro::testing {
namespace {

TEST(MtoolsRunner, TheEnvironmentIsOursButForPathAndTz) {
    ::setenv("TZ", "Europe/Vienna", 1);
    ::setenv("MTOOLS_USE_XDF", "1", 1);
    ::setenv("SOURCE_DATE_EPOCH", "garbage", 1);
    ::setenv("LANG", "de_AT.ISO-8859-1", 1);
    // Built while the four variables are still set, then they are unset at once so that later
    // tests do not inherit them.
    std::vector<std::string> environment = mtoolsEnvironment("/tmp/kedro-x");
    ::unsetenv("TZ");
    ::unsetenv("MTOOLS_USE_XDF");
    ::unsetenv("SOURCE_DATE_EPOCH");
    ::unsetenv("LANG");
    const char* path = std::getenv("PATH");
    std::vector<std::string> expected = {
        "HOME=/tmp/kedro-x",
        "MTOOLSRC=/tmp/kedro-x/.mtoolsrc",
        "MCWD=/tmp/kedro-x/.mcwd",
        "MTOOLS_SKIP_CHECK=1",
        "MTOOLS_FAT_COMPATIBILITY=1",
        "MTOOLS_NO_VFAT=1",
        "MTOOLS_NAME_NUMERIC_TAIL=1",
        "MTOOLS_LOWER_CASE=0",
        "MTOOLS_DOTTED_DIR=0",
        "MTOOLS_TWENTY_FOUR_HOUR_CLOCK=1",
        "MTOOLS_DATE_STRING=yyyy-mm-dd",
        "MTOOLS_LOCK_TIMEOUT=30",
        "MTOOLS_RATE_0=0",
        "MTOOLS_RATE_ANY=0",
        "DEFAULT_CODEPAGE=850",
        "LC_ALL=C.UTF-8",
        "TZ=Europe/Vienna",
    };
    if (path) expected.push_back(std::string("PATH=") + path);
    // The order of the entries is no part of the promise, so both lists are sorted. Comparing them
    // whole also catches an entry too many, such as LANG or SOURCE_DATE_EPOCH leaking in from the
    // caller.
    std::sort(environment.begin(), environment.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(environment, expected);
    // TZ has been unset by now, so this second call sees a caller without one; rfind from position
    // 0 matches at the start of an entry and nowhere else.
    const std::vector<std::string> withoutTz = mtoolsEnvironment("/tmp/kedro-x");
    EXPECT_EQ(std::count_if(withoutTz.begin(), withoutTz.end(), [](const std::string& v) { return v.rfind("TZ=", 0) == 0; }), 0)
        << "no TZ where the caller has none";
}

TEST(MtoolsRunner, NothingRunsUntilItIsConfined) {
    MtoolsRunner runner;
    // Run with no confinement made first, so the status must be -1; /dev/null as the image leaves
    // nothing to harm if mdir did start.
    EXPECT_EQ(runner.run("mdir", {"-i", "/dev/null", "::/"}).status, -1);
}

}  // namespace
}  // namespace kedro::testing

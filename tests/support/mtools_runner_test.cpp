// What mtools is given to run with: the settings fixed here and the caller's PATH and TZ,
// nothing more; and nothing runs before the runner is confined to a folder of ours.
#include "support/mtools_runner.h"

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
    std::vector<std::string> environment = mtoolsEnvironment("/tmp/kedro-x");
    ::unsetenv("TZ");
    ::unsetenv("MTOOLS_USE_XDF");
    ::unsetenv("SOURCE_DATE_EPOCH");
    ::unsetenv("LANG");
    const char* path = std::getenv("PATH");
    const auto has = [&](const std::string& setting) {
        return std::find(environment.begin(), environment.end(), setting) != environment.end();
    };
    const auto names = [&](const std::string& name) {
        return std::any_of(environment.begin(), environment.end(),
                           [&](const std::string& v) { return v.rfind(name + "=", 0) == 0; });
    };
    // The caller's settings do not reach mtools; its own come from our folder and from here.
    EXPECT_FALSE(names("MTOOLS_USE_XDF"));
    EXPECT_FALSE(names("SOURCE_DATE_EPOCH"));
    EXPECT_FALSE(names("LANG"));
    for (const char* setting : {"HOME=/tmp/kedro-x", "MTOOLSRC=/tmp/kedro-x/.mtoolsrc", "MCWD=/tmp/kedro-x/.mcwd",
                                "DEFAULT_CODEPAGE=850", "LC_ALL=C.UTF-8", "TZ=Europe/Vienna"}) {
        EXPECT_TRUE(has(setting)) << setting;
    }
    if (path) {
        EXPECT_TRUE(has(std::string("PATH=") + path));
    }
    // Every other setting is mtools' own, each named once.
    std::vector<std::string> namesSeen;
    for (const std::string& setting : environment) {
        const std::string name = setting.substr(0, setting.find('='));
        EXPECT_TRUE(name.rfind("MTOOLS_", 0) == 0 || name == "HOME" || name == "MTOOLSRC" || name == "MCWD" ||
                    name == "DEFAULT_CODEPAGE" || name == "LC_ALL" || name == "TZ" || name == "PATH")
            << setting;
        namesSeen.push_back(name);
    }
    std::sort(namesSeen.begin(), namesSeen.end());
    EXPECT_EQ(std::adjacent_find(namesSeen.begin(), namesSeen.end()), namesSeen.end()) << "a setting named twice";
    const std::vector<std::string> withoutTz = mtoolsEnvironment("/tmp/kedro-x");
    EXPECT_EQ(std::count_if(withoutTz.begin(), withoutTz.end(), [](const std::string& v) { return v.rfind("TZ=", 0) == 0; }), 0)
        << "no TZ where the caller has none";
}

TEST(MtoolsRunner, NothingRunsUntilItIsConfined) {
    MtoolsRunner runner;
    EXPECT_EQ(runner.run("mdir", {"-i", "/dev/null", "::/"}).status, -1);
}

}  // namespace
}  // namespace kedro::testing

// Whole runs of the binary when real life steps in: odd files at the names it uses, closed
// standard input, a file too large for its positions, and runs at the same time.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/sample_folder.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// The pair side by side, the exchange of it run there by default.
struct Folder : SampleFolder {
    ProcessResult run(const std::vector<std::string>& arguments = {"LOADER.EXE", "SERVER.EXE"},
                      const ProcessOptions& options = {}) const {
        return runIn(KEDRO_BINARY, arguments, options);
    }
};

const std::string kShown = kBanner + pathsShown("SERVER.EXE", "LOADER.EXE");
const std::string kSucceeded = kShown + kInstalling + successText();

TEST(RealLife, ATargetNameThatIsASecondNameOfAnotherFileIsRefusedAndBothNamesStay) {
    Folder f;
    f.write();
    ASSERT_TRUE(samples::writeFile(f.folder / "precious", Bytes(70000, 7)));
    ASSERT_EQ(::link((f.folder / "precious").c_str(), (f.folder / "SERVER$$.SWP").c_str()), 0);
    const ProcessResult result = f.run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kShown + "\a\n  ERROR: SERVER$$.SWP is in the way of kedro's lock; move it away first.\n\n");
    EXPECT_EQ(f.text("precious"), asText(Bytes(70000, 7)));
    EXPECT_EQ(f.text("SERVER$$.SWP"), asText(Bytes(70000, 7)));
    EXPECT_EQ(f.text("SERVER.EXE"), asText(f.serverBytes));
    EXPECT_FALSE(fileExists(f.folder / "SERVER.OLD"));
}

TEST(RealLife, AReadOnlyLeftoverOfTheUsersOwnIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
    Folder f;
    f.write();
    // Left by the user's own earlier run, which gave it the server file's read-only mode.
    ASSERT_TRUE(samples::writeFile(f.folder / "SERVER$$.SWP", Bytes(100, 1)));
    for (const std::string name : {"", "LOADER.EXE", "SERVER.EXE", "SERVER$$.SWP"}) {
        ASSERT_EQ(::chown((f.folder / name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(::chmod((f.folder / "SERVER$$.SWP").c_str(), 0444), 0);
    ASSERT_EQ(::chmod((f.folder / "SERVER.EXE").c_str(), 0444), 0);
    ProcessOptions asNobody;
    asNobody.user = static_cast<int>(nobody->pw_uid);
    asNobody.group = static_cast<int>(nobody->pw_gid);
    const ProcessResult result = f.run({"LOADER.EXE", "SERVER.EXE"}, asNobody);
    if (result.status == 125 || result.status == 127) GTEST_SKIP() << "user nobody cannot reach the binary here";
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, kSucceeded);
    EXPECT_EQ(f.text("SERVER.EXE"), f.newServer());
    struct stat info {};
    ASSERT_EQ(::stat((f.folder / "SERVER.EXE").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0444u) << "the new file keeps the old one's mode";
}

TEST(RealLife, ALoaderStoredAtTheBackupsNameIsNeverDeleted) {
    Folder f;
    f.write();
    std::filesystem::rename(f.folder / "LOADER.EXE", f.folder / "SERVER.OLD");
    const ProcessResult result = f.run({"SERVER.OLD", "SERVER.EXE"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + pathsShown("SERVER.EXE", "SERVER.OLD") +
                                 "\a\n  ERROR: Backup file SERVER.OLD would overwrite input file SERVER.OLD!\n\n");
    EXPECT_EQ(f.text("SERVER.OLD"), asText(f.loaderBytes));
    EXPECT_EQ(f.text("SERVER.EXE"), asText(f.serverBytes));
    EXPECT_FALSE(fileExists(f.folder / "SERVER$$.SWP"));
}

TEST(RealLife, WithStandardInputClosedNoFileAnswersTheQuestion) {
    Folder f;
    f.server.loaderLevel = 2;  // the same level: the question is asked
    f.write();
    // The loader is full of "y" bytes past its records, where a read from it would land.
    Bytes loader = f.loaderBytes;
    std::fill(loader.begin() + 4096, loader.end(), 'y');
    ASSERT_TRUE(samples::writeFile(f.folder / "LOADER.EXE", loader));
    ProcessOptions closed;
    closed.closedInput = true;
    const ProcessResult result = f.run({"LOADER.EXE", "SERVER.EXE"}, closed);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kShown +
                                 "\a  WARNING: The Server File contains a loader that is the same or newer\n"
                                 "           than the Loader File you are attempting to swap in!\n\n" +
                                 typesAndLevels("2", "2") + "  Do you want to continue anyway (y/n)? \n\n  Program terminated by user.\n"
                                 "  No answer came: the input ended. Give --yes or --no to answer ahead.\n");
    EXPECT_EQ(f.text("SERVER.EXE"), asText(f.serverBytes));
}

TEST(RealLife, ANewFileOf2GiBOrMoreIsRefusedBeforeAnythingIsWritten) {
    Folder f;
    f.write();
    // Sparse: 1.25 GiB each, so the new file would pass 2^31 - 1 bytes.
    for (const std::string name : {"LOADER.EXE", "SERVER.EXE"}) {
        std::error_code error;
        std::filesystem::resize_file(f.folder / name, 1342177280, error);
        if (error) GTEST_SKIP() << "no sparse files here";
    }
    const ProcessResult result = f.run();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kShown + "\a\n  ERROR: The new Server file SERVER.EXE would be 2 GiB or larger!\n\n");
    EXPECT_FALSE(fileExists(f.folder / "SERVER$$.SWP"));
}

// The limit is exact: a new file of 2^31 - 1 bytes (the loader, then the server file from
// its OS image on) goes ahead, one of 2^31 is refused. Checked with sparse files and
// --check, so that no byte is written.
TEST(RealLife, TheNewFilesLimitIsOneByteBelow2GiB) {
    struct Case {
        const char* name;
        std::uintmax_t newLength;
        int status;
        std::string after;  // the output after the banner
    };
    const std::vector<Case> cases = {
        {"2^31 - 1 bytes", 2147483647u, 0, pathsShown("SERVER.EXE", "LOADER.EXE") + "  The exchange can go ahead.\n"},
        {"2^31 bytes", 2147483648u, 1,
         pathsShown("SERVER.EXE", "LOADER.EXE") + "\a\n  ERROR: The new Server file SERVER.EXE would be 2 GiB or larger!\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder f;
        f.write();
        const std::uintmax_t loaderLength = 1u << 30;
        const std::uintmax_t serverLength = c.newLength - loaderLength + f.server.osImageOffset;
        std::error_code error;
        std::filesystem::resize_file(f.folder / "LOADER.EXE", loaderLength, error);
        if (!error) std::filesystem::resize_file(f.folder / "SERVER.EXE", serverLength, error);
        if (error) GTEST_SKIP() << "no sparse files here";
        const ProcessResult result = f.run({"--check", "LOADER.EXE", "SERVER.EXE"});
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(::testing::PrintToString(result.output), ::testing::PrintToString(kBanner + c.after));
        EXPECT_EQ(std::filesystem::file_size(f.folder / "LOADER.EXE"), loaderLength);
        EXPECT_EQ(std::filesystem::file_size(f.folder / "SERVER.EXE"), serverLength);
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(f.folder.path)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"LOADER.EXE", "SERVER.EXE"})) << "nothing is written";
    }
}

// Runs started together: in every trial each server file is its old one or its own new
// one, the backup is the original, and every run that said it installed is right.
void runTogether(int trials, const std::vector<std::vector<std::string>>& runs, const std::vector<std::string>& servers) {
    for (int trial = 0; trial < trials; ++trial) {
        Folder f;
        f.server.tailLength = 400000;  // long enough for the runs to overlap
        f.write();
        std::map<std::string, Bytes> originals;
        std::map<std::string, std::string> installed;
        int i = 0;
        for (const std::string& name : servers) {
            ServerSample server = f.server;
            server.plainValue1 = 0x1000u + static_cast<std::uint32_t>(i++);  // each server its own bytes
            originals[name] = samples::makeServer(server);
            installed[name] = asText(expectedTarget(f.loader, server));
            ASSERT_TRUE(samples::writeFile(f.folder / name, originals[name]));
        }
        std::vector<StartedProcess> started;
        for (const auto& arguments : runs) started.push_back(startProcess(KEDRO_BINARY, arguments, f.folder.path));
        std::map<std::string, int> successes;
        std::map<std::string, int> alreadyThere;  // runs that found their own loader installed
        for (std::size_t r = 0; r < started.size(); ++r) {
            const ProcessResult result = started[r].finish();
            const std::string& server = runs[r][1];
            if (result.status == 0 && result.output.find("is already installed in") != std::string::npos) {
                ++alreadyThere[server];
            } else if (result.status == 0) {
                ++successes[server];
            } else {
                EXPECT_EQ(result.output.find("successfully"), std::string::npos);
            }
        }
        for (const std::string& name : servers) {
            SCOPED_TRACE("trial " + std::to_string(trial) + ", " + name);
            const std::string now = f.text(name);
            const std::string backup = f.text(name.substr(0, name.find('.')) + ".OLD");
            EXPECT_LE(successes[name], 1) << "the second would have backed up the first one's file";
            if (alreadyThere[name] > 0) {
                EXPECT_EQ(successes[name], 1) << "a run that finds its loader there comes after one that put it there";
            }
            if (successes[name] == 1) {
                EXPECT_EQ(now, installed[name]);
                EXPECT_EQ(backup, asText(originals[name])) << "the original is kept";
            } else {
                EXPECT_EQ(now, asText(originals[name]));
            }
        }
    }
}

TEST(RealLife, RunsAtTheSameTimeOnOnePairLoseNothing) {
    runTogether(40, {{"LOADER.EXE", "SERVER.EXE"}, {"LOADER.EXE", "SERVER.EXE"}}, {"SERVER.EXE"});
    runTogether(40, {{"LOADER.EXE", "SERVER.EXE"}, {"LOADER.EXE", "SERVER.EXE"}, {"LOADER.EXE", "SERVER.EXE"}},
                {"SERVER.EXE"});
}

TEST(RealLife, RunsAtTheSameTimeOnTwoServersOfOneFolderLoseNothing) {
    runTogether(40, {{"LOADER.EXE", "ONE.EXE"}, {"LOADER.EXE", "TWO.EXE"}}, {"ONE.EXE", "TWO.EXE"});
}

}  // namespace
}  // namespace kedro::testing

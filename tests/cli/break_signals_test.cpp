// A break or a termination signal during a run on a disk image, through the binary: the run
// ends as the signal ends a program, with nothing more shown, no staging folder left and the
// image untouched; mtools starts with those signals blocked; and the staging folder that a
// killed run left is removed by the next run, and nothing else is.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "checks/confirmation.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

namespace fs = std::filesystem;

const std::string kServerInImage = "C:\\VXSERVER\\SERVER.EXE";
const std::string kFloppyLine = "  Disk image: disk.img (drive C: FAT12 at sector 0)\n";

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A floppy whose server file holds the loader's level, so that a run asks; the run's
// temporary folder is `tmp` in the test's folder.
struct AskingImage {
    TempFolder folder;
    DiskImage image;
    Bytes before;
    AskingImage() {
        image = makeFloppy(folder / "disk.img");
        ServerSample server;
        server.loaderLevel = 2;
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({}));
        putFile(image, image.volumes[1], kServerInImage, samples::makeServer(server));
        fs::create_directory(folder / "tmp");
        before = readBytes(image.path);
    }
    std::string temporaryFolder() const { return folder / "tmp"; }
    StartedProcess start(const std::vector<std::string>& environment = {}) const {
        std::vector<std::string> variables{"TMPDIR=" + temporaryFolder()};
        variables.insert(variables.end(), environment.begin(), environment.end());
        return startWaitingProcess(KEDRO_BINARY, {"--image", "disk.img", "LOADER.EXE", kServerInImage}, folder.path,
                                   variables);
    }
    std::string shownAtTheQuestion() const {
        return bannerText() + kFloppyLine + pathsShown(kServerInImage, "LOADER.EXE") + questionAsked("2", "2");
    }
};

struct SignalCase {
    const char* name;
    int signalNumber;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalAtTheQuestion : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtTheQuestion, EndsTheRunAsTheSignalWouldWithNoStagingFolderLeft) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const AskingImage asking;
    StartedProcess run = asking.start();
    ASSERT_TRUE(run.waitForOutput(kContinueQuestion)) << run.shown;
    // The staging folder is there while the question waits, named with the run's process id.
    const std::vector<std::string> staged = entries(asking.temporaryFolder());
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].rfind("kedro-" + std::to_string(run.pid) + "-", 0), 0u) << staged[0];

    ASSERT_EQ(::kill(run.pid, GetParam().signalNumber), 0);
    const ProcessResult result = run.finish();
    EXPECT_EQ(result.status, 128 + GetParam().signalNumber);
    EXPECT_EQ(result.output, asking.shownAtTheQuestion()) << "nothing more is shown";
    EXPECT_TRUE(entries(asking.temporaryFolder()).empty()) << "the staging folder is gone";
    EXPECT_TRUE(readBytes(asking.image.path) == asking.before) << "the image is as it was";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtTheQuestion,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM}, SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Each mtools program of the run notes the signals it started with blocked, then is itself
// (bash keeps the mask it starts with; dash clears it).
TEST(SignalsAndMtools, EveryMtoolsProgramStartsWithTheBreakSignalsBlocked) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const AskingImage asking;
    const std::string wrappers = asking.folder / "wrappers";
    fs::create_directory(wrappers);
    for (const char* program : {"mcopy", "mdir", "mren", "mdel", "mattrib", "mshowfat"}) {
        const std::string path = wrappers + "/" + program;
        std::ofstream(path) << "#!/bin/bash\n"
                               "grep '^SigBlk:' /proc/$$/status >> \"${0%/*}/masks\"\n"
                               "PATH=${PATH#*:} exec \"${0##*/}\" \"$@\"\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    StartedProcess run = asking.start({"PATH=" + wrappers + ":" + (path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(run.waitForOutput(kContinueQuestion)) << run.shown;
    ASSERT_EQ(::write(run.input, "y", 1), 1);
    const ProcessResult result = run.finish();
    EXPECT_EQ(result.status, 0) << result.output;

    std::istringstream masks(readWholeFile(wrappers + "/masks"));
    const unsigned long long wanted = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
    int programs = 0;
    for (std::string label, mask; masks >> label >> mask; ++programs) {
        EXPECT_EQ(std::stoull(mask, nullptr, 16) & wanted, wanted) << "blocked: " << mask;
    }
    EXPECT_GE(programs, 3) << "copied out, copied in, renamed";
}

// A process that has ended, and been waited for: its id names no process.
pid_t goneProcess() {
    const pid_t pid = ::fork();
    if (pid == 0) _exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

struct LeftEntry {
    std::string name;
    bool stays;
};

TEST(LeftStagingFolders, TheNextRunRemovesThoseOfGoneProcessesAndNothingElse) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const AskingImage asking;
    const std::string tmp = asking.temporaryFolder();
    const std::string gone = std::to_string(goneProcess());
    const std::string live = std::to_string(::getpid());
    const std::string elsewhere = asking.folder / "elsewhere";
    fs::create_directory(elsewhere);
    samples::writeFile(elsewhere + "/KEEP", Bytes(10, 1));

    std::vector<LeftEntry> left{
        {"kedro-" + gone + "-a1B2c3", false},   // a killed run's: a copy inside, and a folder
        {"kedro-" + gone + "-x", false},
        {"kedro-" + live + "-a1B2c3", true},   // a live process's
        {"kedro-" + gone + "-file", true},     // not a folder
        {"kedro-" + gone + "-link", true},     // a link to a folder: neither it nor what it names goes
        {"kedro-" + gone, true},               // not a staging folder's name
        {"kedro-" + gone + "x-a1B2c3", true},
        {"kedro-test-a1B2c3", true},
    };
    fs::create_directories(tmp + "/kedro-" + gone + "-a1B2c3/inner");
    samples::writeFile(tmp + "/kedro-" + gone + "-a1B2c3/SERVER.EXE", Bytes(100, 2));
    for (const std::string& name : {"kedro-" + gone + "-x", "kedro-" + live + "-a1B2c3", "kedro-" + gone,
                                   "kedro-" + gone + "x-a1B2c3", std::string("kedro-test-a1B2c3")}) {
        fs::create_directory(tmp + "/" + name);
    }
    samples::writeFile(tmp + "/kedro-" + gone + "-file", Bytes(10, 3));
    fs::create_directory_symlink(elsewhere, tmp + "/kedro-" + gone + "-link");
    if (::geteuid() == 0) {
        // Another user's folder stays, whatever its name says.
        left.push_back({"kedro-" + gone + "-other", true});
        fs::create_directory(tmp + "/kedro-" + gone + "-other");
        ASSERT_EQ(::chown((tmp + "/kedro-" + gone + "-other").c_str(), 65534, 65534), 0);
    }

    ProcessOptions options;
    options.environment = {"TMPDIR=" + tmp};
    const ProcessResult result = runProcess(KEDRO_BINARY, {"--image", "disk.img", "--check", "LOADER.EXE", kServerInImage},
                                            asking.folder.path, "", options);
    EXPECT_EQ(result.status, 2) << result.output;

    std::vector<std::string> staying;
    for (const LeftEntry& entry : left) {
        if (entry.stays) staying.push_back(entry.name);
    }
    std::sort(staying.begin(), staying.end());
    EXPECT_EQ(entries(tmp), staying) << "and the run's own staging folder is gone too";
    EXPECT_EQ(entries(elsewhere), std::vector<std::string>{"KEEP"});
}

}  // namespace
}  // namespace kedro::testing

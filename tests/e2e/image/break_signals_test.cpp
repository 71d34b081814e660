// A break or a termination signal during a run on a disk image, through the binary: the run
// ends as the signal ends a program, with nothing more shown and the image untouched. A run
// on an image makes nothing in the temporary folder, and takes nothing from it: folders
// there named like the staging folders of earlier versions stay as they are.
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
#include "support/banner.h"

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
        return kBanner + kFloppyLine + pathsShown(kServerInImage, "LOADER.EXE") + questionAsked("2", "2");
    }
};

struct SignalCase {
    const char* name;
    int signalNumber;
};

void PrintTo(const SignalCase& c, std::ostream* out) { *out << c.name; }

class SignalAtTheQuestion : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalAtTheQuestion, EndsTheRunAsTheSignalWouldWithNothingLeft) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const AskingImage asking;
    StartedProcess run = asking.start();
    ASSERT_TRUE(run.waitForOutput(kContinueQuestion)) << run.shown;
    EXPECT_TRUE(entries(asking.temporaryFolder()).empty()) << "the run stages nothing";

    ASSERT_EQ(::kill(run.pid, GetParam().signalNumber), 0);
    const ProcessResult result = run.finish();
    EXPECT_EQ(result.status, 128 + GetParam().signalNumber);
    EXPECT_EQ(result.output, asking.shownAtTheQuestion()) << "nothing more is shown";
    EXPECT_TRUE(entries(asking.temporaryFolder()).empty());
    EXPECT_TRUE(readBytes(asking.image.path) == asking.before) << "the image is as it was";
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalAtTheQuestion,
                         ::testing::Values(SignalCase{"Terminate", SIGTERM}, SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"HangUp", SIGHUP}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// Folders of the temporary folder named as earlier versions named their staging folders, a
// gone process's number among them, are the user's now: a run leaves every one as it is.
TEST(TemporaryFolder, FoldersNamedLikeOldStagingFoldersStay) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const AskingImage asking;
    const std::string tmp = asking.temporaryFolder();
    fs::create_directories(tmp + "/kedro-2024-notes/inner");
    samples::writeFile(tmp + "/kedro-2024-notes/NOTES.TXT", Bytes(100, 2));
    fs::create_directory(tmp + "/kedro-999999-a1B2c3");
    ProcessOptions options;
    options.environment = {"TMPDIR=" + tmp};
    const ProcessResult result = runProcess(KEDRO_BINARY, {"--image", "disk.img", "--check", "LOADER.EXE", kServerInImage},
                                            asking.folder.path, "", options);
    EXPECT_EQ(result.status, 2) << result.output;
    EXPECT_EQ(entries(tmp), (std::vector<std::string>{"kedro-2024-notes", "kedro-999999-a1B2c3"}));
    EXPECT_EQ(entries(tmp + "/kedro-2024-notes"), (std::vector<std::string>{"NOTES.TXT", "inner"}));
}

}  // namespace
}  // namespace kedro::testing

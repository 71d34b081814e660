// The exchange over the disk-image platform with each mtools call, and each flush of the
// image, failing in turn: the server file in the image is then the old one, or the new one
// with the old one as the backup (or, where the final rename failed, the old one as the
// backup and the complete new one under SERVER$$.SWP, as the message says), and the volume
// is consistent.
#include "platform/disk_image/disk_image_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "cli/run_sequence.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_platform.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

struct FaultyMtools final : MtoolsRunner {
    std::size_t failAt = 0;
    std::vector<std::string> programs;
    MtoolsResult run(const std::string& program, const std::vector<std::string>& arguments) override {
        programs.push_back(program);
        if (programs.size() == failAt) return MtoolsResult{1, "", program + ": injected failure"};
        return MtoolsRunner::run(program, arguments);
    }
};

const std::string kServerIn = "C:\\VXSERVER\\SERVER.EXE";
const std::string kBackupIn = "C:\\VXSERVER\\SERVER.OLD";
const std::string kTargetIn = "C:\\VXSERVER\\SERVER$$.SWP";

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome exchangeInImage(const TempFolder& folder, FaultyMtools& mtools, ScriptedSystemCalls& imageCalls) {
    ScriptedSystemCalls hostCalls;
    PosixPlatform host(hostCalls);
    PosixConsole console(hostCalls);
    Outcome outcome;
    {
        DiskImagePlatform platform(host, folder / "disk.img", mtools, imageCalls);
        outcome.status = runExchange(platform, console, {folder / "LOADER.EXE", kServerIn});
    }
    console.flushOutput();
    outcome.output = hostCalls.output();
    return outcome;
}

struct Pristine {
    TempFolder folder;
    LoaderSample loader;
    ServerSample server;
    Bytes serverBytes, newServer, earlierBackup = Bytes(50, 0xEB);
    std::string imageBytes;

    Pristine() {
        server.tailLength = 20000;
        serverBytes = samples::makeServer(server);
        newServer = expectedTarget(loader, server);
        const DiskImage image = makeFloppy(folder / "pristine.img");
        putFile(image, image.volumes[1], kServerIn, serverBytes);
        putFile(image, image.volumes[1], kBackupIn, earlierBackup);
        imageBytes = readWholeFile(image.path);
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
    }

    // A fresh copy of the image for one run.
    DiskImage fresh(const TempFolder& run) const {
        std::filesystem::copy_file(folder / "LOADER.EXE", run / "LOADER.EXE");
        std::filesystem::copy_file(folder / "pristine.img", run / "disk.img");
        return DiskImage{run / "disk.img", {{'C', 0, 2880, "FAT12"}}, ""};
    }

    void check(const DiskImage& image, const Outcome& outcome) const {
        const Volume& c = image.volumes[0];
        const auto serverNow = fileIn(image, c, kServerIn);
        const auto backup = fileIn(image, c, kBackupIn);
        const auto target = fileIn(image, c, kTargetIn);
        if (outcome.status == 0) {
            EXPECT_EQ(serverNow, newServer);
            EXPECT_EQ(backup, serverBytes);
            EXPECT_FALSE(target.has_value());
        } else if (!serverNow) {
            // The two-rename path stopped between its renames, as the message says.
            EXPECT_NE(outcome.output.find("The new Server file name is " + kTargetIn), std::string::npos) << outcome.output;
            EXPECT_EQ(backup, serverBytes);
            EXPECT_EQ(target, newServer);
        } else {
            EXPECT_EQ(serverNow, serverBytes) << "a failed run leaves the old server file";
            EXPECT_TRUE(backup == earlierBackup || backup == serverBytes || !backup) << "the earlier backup goes whole";
            if (target) {
                EXPECT_EQ(target, newServer) << "only a complete new file ever reaches the image";
            }
        }
        if (outcome.status != 0) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.output.find('\a'), std::string::npos) << outcome.output;
        }
        EXPECT_TRUE(volumeIsClean(image, c));
    }
};

TEST(DiskImageFailurePoints, EachMtoolsCallAndEachFlushFailsInTurn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Pristine pristine;
    std::vector<std::string> programs;
    std::vector<std::size_t> flushes;
    {
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        const Outcome clean = exchangeInImage(run, mtools, calls);
        ASSERT_EQ(clean.status, 0) << clean.output;
        pristine.check(image, clean);
        programs = mtools.programs;
        for (std::size_t i = 0; i < calls.calls().size(); ++i) {
            if (calls.calls()[i].name == "fsync") flushes.push_back(i + 1);
        }
    }
    ASSERT_GE(programs.size(), 6u);
    ASSERT_GE(flushes.size(), 2u) << "the image is flushed before and after the renames";

    for (std::size_t n = 1; n <= programs.size(); ++n) {
        SCOPED_TRACE("mtools call " + std::to_string(n) + " (" + programs[n - 1] + ") fails");
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        mtools.failAt = n;
        ScriptedSystemCalls calls;
        const Outcome outcome = exchangeInImage(run, mtools, calls);
        pristine.check(image, outcome);
        if (n == 1) {
            // mtools' own words reach the message.
            EXPECT_EQ(outcome.output.substr(outcome.output.find("\a")),
                      "\a\n  Error opening file " + kServerIn + " : " + programs[0] + ": injected failure\n\n\n");
        }
    }
    for (const std::size_t call : flushes) {
        SCOPED_TRACE("flush of the image (system call " + std::to_string(call) + ") fails");
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        calls.plan(call, ScriptedSystemCalls::Fault::Fail);
        const Outcome outcome = exchangeInImage(run, mtools, calls);
        pristine.check(image, outcome);
    }
}

// The staging folders in `folder` (the tests' own folders there are named otherwise), each
// empty; they are then removed.
int stagingFoldersIn(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("kedro-", 0) != 0 || name.rfind("kedro-test-", 0) == 0) continue;
        ++count;
        EXPECT_TRUE(std::filesystem::is_empty(entry.path())) << "no staged copy is left in " << name;
        std::filesystem::remove_all(entry.path());
    }
    return count;
}

// The image platform's own system calls (the image's open and lock, its reads, the staging
// folder made and removed, a staged file removed, the flushes) each fail in turn: the image
// is the old one or the new one, consistent, and no staged copy is left behind.
TEST(DiskImageFailurePoints, EachSystemCallOfTheImagePlatformFailsInTurn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Pristine pristine;
    const TempFolder staging;
    const char* saved = std::getenv("TMPDIR");
    const std::string savedTmp = saved ? saved : "";
    ::setenv("TMPDIR", staging.path.c_str(), 1);
    std::vector<SystemCall> cleanCalls;
    {
        TempFolder run;
        pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        ASSERT_EQ(exchangeInImage(run, mtools, calls).status, 0);
        cleanCalls = calls.calls();
    }
    for (const std::string name : {"open", "lockWholeFile", "fstat", "pread", "makeTemporaryFolder", "unlink", "fsync",
                                   "removeTree"}) {
        EXPECT_TRUE(std::any_of(cleanCalls.begin(), cleanCalls.end(), [&](const SystemCall& c) { return c.name == name; }))
            << name << " is among the calls";
    }
    for (std::size_t n = 1; n <= cleanCalls.size(); ++n) {
        SCOPED_TRACE("system call " + std::to_string(n) + " (" + cleanCalls[n - 1].name + " " + cleanCalls[n - 1].file +
                     ") fails");
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        calls.plan(n, ScriptedSystemCalls::Fault::Fail);
        const Outcome outcome = exchangeInImage(run, mtools, calls);
        pristine.check(image, outcome);
        // A staging folder that could not be removed is all a failed removal leaves.
        const int left = cleanCalls[n - 1].name == "removeTree" ? 1 : 0;
        EXPECT_EQ(stagingFoldersIn(staging.path), left) << "the staging folder is gone";
    }
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
    if (!saved) ::unsetenv("TMPDIR");
}

}  // namespace
}  // namespace kedro::testing

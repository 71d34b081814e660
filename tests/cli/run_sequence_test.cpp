/*
 * Runs whole exchanges against an in-memory platform and compares the exit status, the exact text
 * and the traces left behind: files, open handles and recorded operations. The simpler cases fill
 * a MemoryPlatform by hand and call runExchange, or runCommandLine where an option has to be read
 * first. The others take a ready Exchange, change one condition and call run(). No platform is
 * shared between tests. A refusal is pinned by status 1 with its message, and by what was opened
 * or left behind, which shows how far the run got.
 */
#include "cli/run_sequence.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <cstdlib>

#include "cli/options.h"
#include "support/exchange_fixture.h"
#include "support/banner.h"
#include "support/usage_text.h"

namespace kedro::testing {
namespace {

// A signal caught while the paths are prepared (a disk image's files copied out) ends the
// run before its first open; the front end hands the signal on whatever the command gave.
TEST(RunSequence, ACaughtSignalEndsTheRunBeforeAnythingOpensAndTheCommandLineHandsItOn) {
    MemoryPlatform platform;
    platform.putFile(kLoader, Bytes(5000));
    platform.putFile(kServer, Bytes(5000));
    // Both files are present and the signal is already pending, so the status can come only from
    // the signal and not from a failed open.
    platform.signalCaught(SIGTERM);
    EXPECT_EQ(runExchange(platform, {}), stoppedStatus(SIGTERM));
    EXPECT_EQ(platform.output(), kBanner);
    EXPECT_EQ(platform.operationCount(), 0u) << "nothing may be opened";
    EXPECT_EQ(runCommandLine(platform, {"--version"}), stoppedStatus(SIGTERM));
    EXPECT_EQ(signalThatStopped(stoppedStatus(SIGTERM)), SIGTERM);
    // Status 1 is the plain failure used throughout these tests and must not be read as a signal;
    // 0 stands for none.
    EXPECT_EQ(signalThatStopped(1), 0);
}

TEST(RunSequence, AQuestionMarkInTheFirstArgumentShowsTheUsageWithTheDefaults) {
    // The mark counts alone or inside a word, and whatever follows it: the last list has three
    // entries and still gets the usage.
    for (const auto& arguments :
         {std::vector<std::string>{"/?"}, {"?"}, {"a?b", "OTHER.EXE"}, {"x?", "y", "z"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        MemoryPlatform platform;
        EXPECT_EQ(runExchange(platform, arguments), 1);
        EXPECT_EQ(platform.output(), kBanner + kUsage);
        EXPECT_EQ(platform.operationCount(), 0u) << "nothing may be opened";
    }
}

TEST(RunSequence, AMissingLoaderFileIsReportedAndTheServerNeverOpened) {
    MemoryPlatform platform;
    platform.putFile(kServer, Bytes(5000));
    EXPECT_EQ(runExchange(platform, {}), 1);
    EXPECT_EQ(platform.output(), kBanner + "\a\n  Error opening file " + kLoader + " : No such file or directory\n\n\n");
    // Exactly one openRead: the loader is opened first, and its failure ends the run before the
    // server file is tried.
    EXPECT_EQ(platform.operations(), std::vector<std::string>{"openRead"});
}

TEST(RunSequence, AMissingServerFileIsReportedAndTheLoaderClosed) {
    MemoryPlatform platform;
    platform.putFile("loader.exe", Bytes(5000));
    EXPECT_EQ(runExchange(platform, {"loader.exe", "srv/server.exe"}), 1);
    EXPECT_EQ(platform.output(),
              kBanner + "\a\n  Error opening file srv/server.exe : No such file or directory\n\n\n");
    // The loader was opened before the server file failed, so a count of 0 shows that this early
    // exit gives its handle back.
    EXPECT_EQ(platform.openHandleCount(), 0u);
}

TEST(RunSequence, PathsKeepTheirCase) {
    MemoryPlatform platform;
    platform.putFile("new/loader.exe", Bytes(5000));
    EXPECT_EQ(runExchange(platform, {"new/loader.exe", "other/server.exe"}), 1);
    EXPECT_EQ(platform.output(), kBanner + "\a\n  Error opening file other/server.exe : No such file or directory\n\n\n");
}

TEST(RunSequence, APathLongerThan4095BytesIsRefusedBeforeAnythingOpens) {
    const std::string longPath(4096, 'a');
    // In the second list "loader" names no file, yet the long server path is what gets reported:
    // both lengths are checked before the first open.
    for (const auto& arguments :
         {std::vector<std::string>{longPath}, {"loader", longPath}}) {
        SCOPED_TRACE(arguments.size() == 1 ? "a long loader path" : "a long server path");
        MemoryPlatform platform;
        EXPECT_EQ(runExchange(platform, arguments), 1);
        EXPECT_EQ(platform.output(), kBanner + "\a\n  ERROR: Path " + longPath + " is too long!\n\n");
        EXPECT_EQ(platform.operationCount(), 0u);
    }
    // The other side of the limit: 4095 bytes pass the check and reach openRead, which finds no
    // file. The status is 1 either way, so the operations tell the two apart.
    MemoryPlatform platform;
    EXPECT_EQ(runExchange(platform, {std::string(4095, 'a')}), 1);
    EXPECT_EQ(platform.operations(), std::vector<std::string>{"openRead"});
}

TEST(RunSequence, ACleanExchangePrintsThePathsTheNoticeAndTheSuccess) {
    Exchange exchange;
    EXPECT_EQ(exchange.run(), 0);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + kInstalling + successText());
    EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
    EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kLoader), exchange.loaderBytes);
    EXPECT_FALSE(exchange.platform.hasFile(kTarget));
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

TEST(RunSequence, AnotherExchangeInTheFolderStopsTheRunBeforeAnythingChanges) {
    const std::string busy = "\a\n  ERROR: Another exchange is running in the folder of " + kServer + "!\n\n";
    Exchange locked;
    locked.platform.setFolderLock(FolderLock::Busy);
    EXPECT_EQ(locked.run(), 1);
    EXPECT_EQ(locked.output(), kBanner + busy);
    EXPECT_EQ(locked.platform.openHandleCount(), 0u);
    EXPECT_FALSE(locked.platform.hasFile(kTarget));

    // The server file was exchanged after it was opened and before the lock was had.
    Exchange replaced;
    // The bytes are equal, so comparing contents could not reveal the swap; the run has to notice
    // that the name now leads to another file. The hook fires at the lockFolder step, whose
    // position comes from a clean run, so no step number is fixed here.
    replaced.platform.atOperation(operationInCleanRun({"lockFolder"}), [&replaced] {
        replaced.platform.putFile(kServer, replaced.serverBytes);  // the same bytes, another file
    });
    EXPECT_EQ(replaced.run(), 1);
    EXPECT_EQ(replaced.output(), kBanner + busy);
    EXPECT_FALSE(replaced.platform.hasFile(kTarget));

    // A folder that cannot be locked at all is refused, and so is one where something else
    // stands at the lock's name; nothing is made.
    Exchange unlockable;
    unlockable.platform.setFolderLock(FolderLock::Unavailable);
    EXPECT_EQ(unlockable.run(), 1);
    // The system's reason follows the colon here, and the text ends with one line break more than
    // the refusals that give no reason.
    EXPECT_EQ(unlockable.output(), kBanner + "\a\n  ERROR: Folder C:\\VXSERVER\\ cannot be locked : No locks available\n\n\n");
    EXPECT_FALSE(unlockable.platform.hasFile(kTarget));
    Exchange blocked;
    blocked.platform.setFolderLock(FolderLock::InTheWay);
    EXPECT_EQ(blocked.run(), 1);
    EXPECT_EQ(blocked.output(), kBanner + "\a\n  ERROR: C:\\VXSERVER\\SERVER$$.LCK is in the way of kedro's lock; move it "
                                          "away first.\n\n");
    EXPECT_FALSE(blocked.platform.hasFile(kTarget));
}

TEST(RunSequence, DiskImageOptionNeedsAnImageAndNoOtherProgram) {
    MemoryPlatform platform;
    EXPECT_EQ(runCommandLine(platform, {"--image"}), 1);
    EXPECT_EQ(platform.output(), kBanner + "\a\n  ERROR: --image needs the path of the disk image\n\n" + kOptionsHint);
    // The image is read here, with no program on the PATH: a missing image is told as such.
#ifndef _WIN32
    const char* path = std::getenv("PATH");
    // Copied before setenv is called, since that call may invalidate the pointer getenv returned.
    const std::string saved = path ? path : "";
    ::setenv("PATH", "/nonexistent", 1);
#endif
    MemoryPlatform host;
    // The status is kept and checked further down, so that PATH is back in place before the
    // expectations run.
    const int status = runCommandLine(host, {"--image", "vm.img", "LOADER.EXE"});
#ifndef _WIN32
    ::setenv("PATH", saved.c_str(), 1);
#endif
    EXPECT_EQ(status, 1);
    EXPECT_EQ(host.output(), kBanner + "\a\n  Error opening disk image vm.img : " + errorTextFor(ENOENT) + "\n\n");
}

}  // namespace
}  // namespace kedro::testing

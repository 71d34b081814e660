// A platform that holds the run's changes back commits them right before the success
// message: its failure is the run's, its warning follows the success; a failed run over a
// disk image commits once at its end, so that its message is true.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "cli/run_sequence.h"
#include "support/exchange_fixture.h"

namespace kedro::testing {
namespace {

const std::string kCommitFailed = "\a\n  Error writing disk image dos.img : Input/output error\n"
                                  "  The disk image has been put back as it was; nothing was changed.\n\n";
const std::string kJournalWarning = "  WARNING: Journal /vm/dos.img-journal could not be removed : Permission denied\n";

ImageReport commitReport(ImageEvent event, int errorNumber) {
    ImageReport report = imageReport(event, "dos.img");
    report.path = "/vm/dos.img-journal";
    report.errorNumber = errorNumber;
    return report;
}

void failTheCommit(MemoryPlatform& platform) { platform.setCommit(EIO, commitReport(ImageEvent::WriteFailed, EIO)); }

std::string tailOf(const std::string& output, std::size_t size) {
    return output.size() < size ? output : output.substr(output.size() - size);
}

TEST(Commit, AFailedCommitIsTheRunsFailureAndNoSuccessIsTold) {
    Exchange exchange;
    exchange.place();
    MemoryImageSession session(exchange.platform);
    failTheCommit(exchange.platform);
    EXPECT_EQ(kedro::runExchange(exchange.platform, exchange.platform, {}, RunSettings{.image = &session}), 1);
    EXPECT_EQ(exchange.platform.commitCount(), 1u);
    EXPECT_EQ(tailOf(exchange.output(), kCommitFailed.size()), kCommitFailed);
    EXPECT_EQ(exchange.output().find("successfully installed"), std::string::npos);
}

TEST(Commit, ACommitsWarningFollowsTheSuccessMessage) {
    Exchange exchange;
    exchange.place();
    MemoryImageSession session(exchange.platform);
    exchange.platform.setCommit(0, commitReport(ImageEvent::JournalNotRemoved, EACCES));
    EXPECT_EQ(kedro::runExchange(exchange.platform, exchange.platform, {}, RunSettings{.image = &session}), 0);
    const std::string tail = successText() + kJournalWarning;
    EXPECT_EQ(tailOf(exchange.output(), tail.size()), tail);
}

// Without a session to word it, a failed commit still ends the run with a message of its own.
TEST(Commit, AFailedCommitWithNoWordsOfThePlatformsOwnIsToldAsAWriteError) {
    Exchange exchange;
    exchange.platform.setCommit(EIO, {});
    EXPECT_EQ(exchange.run(), 1);
    const std::string told = "\a\n  Error writing " + std::string(kServer) + " : Input/output error\n\n";
    EXPECT_EQ(tailOf(exchange.output(), told.size()), told);
}

TEST(Commit, TheOutputsAndTheRestoresSuccessWaitForTheCommitToo) {
    {
        Exchange exchange;
        exchange.place();
        MemoryImageSession session(exchange.platform);
        failTheCommit(exchange.platform);
        EXPECT_EQ(kedro::runExchange(exchange.platform, exchange.platform, {},
                                     RunSettings{.outputPath = "C:\\NEW.EXE", .image = &session}),
                  1);
        EXPECT_EQ(exchange.output().find("has been written"), std::string::npos);
        EXPECT_EQ(tailOf(exchange.output(), kCommitFailed.size()), kCommitFailed);
    }
    Exchange exchange;
    ASSERT_EQ(exchange.run(), 0);
    MemoryImageSession session(exchange.platform);
    failTheCommit(exchange.platform);
    EXPECT_EQ(kedro::runRestore(exchange.platform, exchange.platform, {}, &session), 1);
    EXPECT_EQ(tailOf(exchange.output(), kCommitFailed.size()), kCommitFailed);
    EXPECT_EQ(exchange.output().find("has been restored"), std::string::npos);
}

#ifndef _WIN32
// A runner that serves the "disk image" from a second in-memory platform.
struct ImageRunner {
    MemoryPlatform& image;
    int operator()(Platform&, const std::string&, ImageAccess, const std::function<int(ImageSession&)>& command) const {
        MemoryImageSession session(image);
        return command(session);
    }
};

TEST(Commit, AFailedRunOnADiskImageCommitsAtItsEnd) {
    MemoryPlatform console;
    MemoryPlatform image;  // the loader is missing: the run fails before the target exists
    failTheCommit(image);
    EXPECT_EQ(kedro::runCommandLine(image, console, {"--image", "dos.img"}, ImageRunner{image}), 1);
    EXPECT_EQ(image.commitCount(), 1u);
    EXPECT_EQ(tailOf(console.output(), kCommitFailed.size()), kCommitFailed);

    // A run that succeeded has committed already, and commits nothing more.
    Exchange exchange;
    exchange.place();
    EXPECT_EQ(kedro::runCommandLine(exchange.platform, console, {"--image", "dos.img"}, ImageRunner{exchange.platform}), 0);
    EXPECT_EQ(exchange.platform.commitCount(), 1u);
}
#endif

}  // namespace
}  // namespace kedro::testing

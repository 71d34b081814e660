// A platform that holds the run's changes back commits them right before the success
// message: its failure is the run's, its warning follows the success; a failed run over a
// disk image commits once at its end, so that its message is true.
#include <gtest/gtest.h>

#include "cli/options.h"
#include "support/exchange_fixture.h"

namespace kedro::testing {
namespace {

const std::string kCommitFailed = "\a\n  Error writing disk image dos.img : Input/output error\n"
                                  "  The disk image has been put back as it was; nothing was changed.\n\n";
const std::string kJournalWarning = "  WARNING: Journal /vm/dos.img-journal could not be removed : Permission denied\n";

TEST(Commit, AFailedCommitIsTheRunsFailureAndNoSuccessIsTold) {
    Exchange exchange;
    exchange.platform.setCommit({false, kCommitFailed});
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.platform.commitCount(), 1u);
    const std::string output = exchange.output();
    ASSERT_GE(output.size(), kCommitFailed.size());
    EXPECT_EQ(output.substr(output.size() - kCommitFailed.size()), kCommitFailed);
    EXPECT_EQ(output.find("successfully installed"), std::string::npos);
}

TEST(Commit, ACommitsWarningFollowsTheSuccessMessage) {
    Exchange exchange;
    exchange.platform.setCommit({true, kJournalWarning});
    EXPECT_EQ(exchange.run(), 0);
    const std::string tail = successText() + kJournalWarning;
    ASSERT_GE(exchange.output().size(), tail.size());
    EXPECT_EQ(exchange.output().substr(exchange.output().size() - tail.size()), tail);
}

TEST(Commit, TheOutputsAndTheRestoresSuccessWaitForTheCommitToo) {
    {
        Exchange exchange;
        exchange.place();
        exchange.platform.setCommit({false, kCommitFailed});
        EXPECT_EQ(runExchange(exchange.platform, {}, RunSettings{.outputPath = "C:\\NEW.EXE"}), 1);
        EXPECT_EQ(exchange.output().find("has been written"), std::string::npos);
    }
    Exchange exchange;
    ASSERT_EQ(exchange.run(), 0);
    exchange.platform.setCommit({false, kCommitFailed});
    EXPECT_EQ(runRestore(exchange.platform, {}), 1);
    const std::string output = exchange.output();
    EXPECT_EQ(output.substr(output.size() - kCommitFailed.size()), kCommitFailed);
    EXPECT_EQ(output.find("has been restored"), std::string::npos);
}

#ifndef _WIN32
// A runner that serves the "disk image" from a second in-memory platform.
struct ImageRunner {
    MemoryPlatform& image;
    int operator()(Platform&, const std::string&, ImageAccess, const std::function<int(Platform&)>& command) const {
        return command(image);
    }
};

TEST(Commit, AFailedRunOnADiskImageCommitsAtItsEnd) {
    MemoryPlatform console;
    MemoryPlatform image;  // the loader is missing: the run fails before the target exists
    image.setCommit({false, kCommitFailed});
    EXPECT_EQ(kedro::runCommandLine(image, console, {"--image", "dos.img"}, ImageRunner{image}), 1);
    EXPECT_EQ(image.commitCount(), 1u);
    EXPECT_EQ(console.output().substr(console.output().size() - kCommitFailed.size()), kCommitFailed);

    // A run that succeeded has committed already, and commits nothing more.
    Exchange exchange;
    exchange.place();
    EXPECT_EQ(kedro::runCommandLine(exchange.platform, console, {"--image", "dos.img"}, ImageRunner{exchange.platform}), 0);
    EXPECT_EQ(exchange.platform.commitCount(), 1u);
}
#endif

}  // namespace
}  // namespace kedro::testing

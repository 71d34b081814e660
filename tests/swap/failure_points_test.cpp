// Every operation of a clean exchange is made to fail in turn (reads and writes also to
// come up short): whatever fails, the server file is the old one or, only on success, the
// complete new one with the old one kept as the backup, and the user is told which.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "platform/paths.h"
#include "support/exchange_fixture.h"

namespace kedro::testing {
namespace {

struct Scenario {
    Exchange exchange;
    Bytes newServer;

    Scenario() {
        exchange.loader.length = 9000;
        exchange.server.linkNodes = {300, 1200, 2000, 4100, 7000};
        exchange.server.loaderLevel = 7;  // the question is asked, and answered
        exchange.platform.setKeys("xy");
        exchange.platform.putFile(kBackup, Bytes(64, 0x0B));  // an earlier backup
        newServer = expectedTarget(exchange.loader, exchange.server);
    }
};

// Every message a failing step of this run may print, one of which must end the output.
std::set<std::string> failureMessages() {
    const std::string target = kTarget;
    const std::string io = "Input/output error\n";
    const std::string none = "Error 0\n";
    std::set<std::string> messages;
    for (const std::string& reason : {io, none}) {
        messages.insert("\a\n  Error opening file " + kLoader + " : " + reason + "\n\n");
        messages.insert("\a\n  Error opening file " + kServer + " : " + reason + "\n\n");
        messages.insert("\a\n  Error reading file " + kLoader + " : " + reason + "\n\n");
        messages.insert("\a\n  Error reading Server file " + kServer + " : " + reason + "\n\n");
        messages.insert("\a\n  Error creating target file " + target + " : " + reason + "\n\n");
        messages.insert("\a\n\n  Error copying Loader file " + kLoader + " to target file " + target + " : " + reason + "\n");
        messages.insert("\a\n\n  Error copying Server file to target file " + target + " : " + reason + "\n");
        messages.insert("\a\n\n  Error flushing target file " + target + " : " + reason + "\n");
    }
    messages.insert("\a\n  ERROR: File " + kLoader + " is not a valid Loader file!\n\n");
    messages.insert("\a\n  ERROR: File " + kServer + " is not a valid Server file!\n\n");
    messages.insert("\a\n\n  Error copying Loader file " + kLoader + " to target file " + target + " : Out of disk space\n");
    messages.insert("\a\n\n  Error copying Server file to target file " + target + " : Out of disk space\n");
    messages.insert("\a\n\n  Error writing info record to target file " + target + "!\n");
    messages.insert("\a\n\n  Error reading KPX link data from target file " + target + "!\n");
    messages.insert("\a\n\n  Error writing KPX link data to target file " + target + "!\n");
    messages.insert("\a\n\n  Error renaming Server file " + kServer + " to " + kBackup + "\n");
    messages.insert("\a\n\n  Error renaming file " + target + " to " + kServer + "\n    The new Server file name is " +
                    target + ". Rename to SERVER.EXE to execute.\n\n");
    return messages;
}

void checkInvariants(const Scenario& scenario, const std::string& cleanOutput, int status, const std::string& where) {
    SCOPED_TRACE(where);
    const MemoryPlatform& platform = scenario.exchange.platform;
    const std::string& output = platform.output();
    EXPECT_EQ(platform.openHandleCount(), 0u) << "every opened handle is closed";
    EXPECT_TRUE(platform.file(kLoader) == scenario.exchange.loaderBytes) << "the loader file is unchanged";
    for (const std::string& name : platform.fileNames()) {
        EXPECT_TRUE(name == systemPath(kLoader) || name == systemPath(kServer) || name == systemPath(kBackup) ||
                    name == systemPath(kTarget))
            << "unexpected file " << name;
    }
    if (status == 0) {
        EXPECT_EQ(output, cleanOutput);
        EXPECT_TRUE(platform.file(kServer) == scenario.newServer) << "the server file is the new one";
        EXPECT_TRUE(platform.file(kBackup) == scenario.exchange.serverBytes) << "the backup is the old one";
        EXPECT_FALSE(platform.hasFile(kTarget));
        return;
    }
    ASSERT_EQ(status, 1);
    if (platform.hasFile(kServer)) {
        EXPECT_TRUE(platform.file(kServer) == scenario.exchange.serverBytes) << "a failed run leaves the old server file";
    } else {
        // Only the final rename can fail after the backup: the old file is the backup, the
        // new one complete under the target's name, and the message says so.
        EXPECT_TRUE(platform.file(kBackup) == scenario.exchange.serverBytes) << "the backup is the old one";
        EXPECT_TRUE(platform.file(kTarget) == scenario.newServer) << "the new file is complete";
        EXPECT_NE(output.find("The new Server file name is"), std::string::npos);
    }
}

// What a clean run prints up to the failing step, then exactly one failure message.
void checkOutput(const std::string& output, const std::string& cleanOutput, std::size_t printedBeforeStep,
                 const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_LE(printedBeforeStep, output.size());
    EXPECT_EQ(output.substr(0, printedBeforeStep), cleanOutput.substr(0, printedBeforeStep));
    const std::string message = output.substr(printedBeforeStep);
    EXPECT_EQ(failureMessages().count(message), 1u) << "not one failure message: " << ::testing::PrintToString(message);
}

TEST(FailurePoints, NothingIsLostWhicheverOperationFails) {
    Scenario clean;
    ASSERT_EQ(clean.exchange.run(), 0);
    const std::string cleanOutput = clean.exchange.output();
    const std::vector<std::string> operations = clean.exchange.platform.operations();
    ASSERT_GT(operations.size(), 40u);
    const std::size_t firstRename =
        static_cast<std::size_t>(std::find(operations.begin(), operations.end(), "rename") - operations.begin()) + 1;

    for (std::size_t n = 1; n <= operations.size(); ++n) {
        for (const auto fault : {MemoryPlatform::Fault::Fail, MemoryPlatform::Fault::Short}) {
            const bool transfers = operations[n - 1] == "read" || operations[n - 1] == "write";
            if (fault == MemoryPlatform::Fault::Short && !transfers) continue;
            Scenario scenario;
            scenario.exchange.platform.injectFault(n, fault);
            const int status = scenario.exchange.run();
            const std::string where = "operation " + std::to_string(n) + " (" + operations[n - 1] + ") " +
                                      (fault == MemoryPlatform::Fault::Fail ? "fails" : "comes up short");
            checkInvariants(scenario, cleanOutput, status, where);
            if (status == 1) {
                checkOutput(scenario.exchange.output(), cleanOutput, clean.exchange.platform.outputBeforeOperations()[n - 1],
                            where);
            }
            // Only what the run rightly ignores may still succeed.
            if (status == 0) {
                const std::string& name = operations[n - 1];
                // A copy that reads fewer bytes than asked simply reads on; the backup
                // rename is tried once more after the earlier backup is removed.
                const bool shortCopyRead = name == "read" && fault == MemoryPlatform::Fault::Short;
                const bool retriedRename = name == "rename" && n == firstRename;
                EXPECT_TRUE(name == "close" || name == "flushDirectory" || shortCopyRead || retriedRename)
                    << where << " went unnoticed";
            }
        }
    }
}

}  // namespace
}  // namespace kedro::testing

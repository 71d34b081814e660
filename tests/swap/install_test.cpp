#include "swap/install.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths.h"
#include "support/exchange_fixture.h"
#include "swap/target_file.h"

namespace kedro::testing {
namespace {

const std::string kUpToInstall = bannerText() + pathsShown() + kInstalling;

TEST(Install, AnEarlierBackupIsReplaced) {
    Exchange exchange;
    exchange.platform.putFile(kBackup, Bytes(10, 0x01));
    EXPECT_EQ(exchange.run(), 0);
    EXPECT_EQ(exchange.output(), kUpToInstall + successText());
    EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
}

TEST(Install, ABackupThatCannotBeRemovedLeavesTheServerFileAsItWas) {
    Exchange exchange;
    exchange.platform.putFile(kBackup, Bytes(10, 0x01));
    exchange.platform.protect(kBackup);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(),
              kUpToInstall + "\a\n\n  Error renaming Server file " + kServer + " to " + kBackup + "\n");
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kTarget), expectedTarget(exchange.loader, exchange.server));
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

TEST(Install, NamesTheFilesInTheSuccessMessageWithoutTheirFolders) {
    Exchange exchange;
    exchange.place();
    exchange.platform.putFile("A:\\NEW\\LDR.BIN", exchange.loaderBytes);
    exchange.platform.putFile("C:\\SYS\\SERVER", exchange.serverBytes);
    EXPECT_EQ(runExchange(exchange.platform, {"A:\\NEW\\LDR.BIN", "C:\\SYS\\SERVER"}), 0);
    EXPECT_EQ(exchange.output(), bannerText() + pathsShown("C:\\SYS\\SERVER", "A:\\NEW\\LDR.BIN") + kInstalling +
                                     successText("LDR.BIN", "SERVER"));
    EXPECT_EQ(exchange.platform.file("C:\\SYS\\SERVER.OLD"), exchange.serverBytes);
    EXPECT_FALSE(exchange.platform.hasFile("C:\\SYS\\SERVER$$.SWP"));
}

TEST(Install, AServerPathEndingInOldIsNeverBackedUpOverItself) {
    for (const std::string serverPath : {"C:\\SYS\\SERVER.OLD", "/srv/server.old"}) {
        Exchange exchange;
        exchange.place();
        exchange.platform.putFile(serverPath, exchange.serverBytes);
        EXPECT_EQ(runExchange(exchange.platform, {kLoader, serverPath}), 1);
        const std::string target = targetPathFor(exchange.platform, serverPath);
        const std::string base = splitPath(serverPath).baseName;
        EXPECT_EQ(exchange.output(), bannerText() + pathsShown(serverPath) + kInstalling + "\a\n\n  Error renaming file " +
                                         target + " to " + serverPath + "\n    The new Server file name is " + target +
                                         ". Rename to " + base + ".EXE to execute.\n\n");
        EXPECT_EQ(exchange.platform.file(serverPath), exchange.serverBytes);
        EXPECT_EQ(exchange.platform.file(target), expectedTarget(exchange.loader, exchange.server));
    }
}

TEST(Install, AFailedFlushRenamesNothing) {
    Exchange exchange;
    exchange.platform.injectFault(operationInCleanRun({"flush"}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(),
              kUpToInstall + "\a\n\n  Error flushing target file " + kTarget + " : Input/output error\n\n");
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_FALSE(exchange.platform.hasFile(kBackup));
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

// The steps that change names, in order, and the files after a clean run.
std::vector<std::string> namingSteps(const MemoryPlatform& platform) {
    std::vector<std::string> steps;
    for (const auto& operation : platform.operations()) {
        if (operation == "flush" || operation == "rename" || operation == "replace" || operation == "link" ||
            operation == "remove" || operation == "flushDirectory") {
            steps.push_back(operation);
        }
    }
    return steps;
}

TEST(Install, TheOldFileGetsASecondNameAndTheNewOneReplacesItInOneStep) {
    Exchange exchange;
    ASSERT_EQ(exchange.run(), 0);
    EXPECT_EQ(namingSteps(exchange.platform), (std::vector<std::string>{"flush", "link", "replace", "flushDirectory"}));
    EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
}

TEST(Install, WithoutHardLinksTwoRenamesMakeTheSameFiles) {
    for (const bool earlierBackup : {false, true}) {
        SCOPED_TRACE(earlierBackup ? "with an earlier backup" : "without an earlier backup");
        Exchange exchange;
        exchange.platform.setNoHardLinks();
        if (earlierBackup) exchange.platform.putFile(kBackup, Bytes(10, 0x01));
        ASSERT_EQ(exchange.run(), 0);
        EXPECT_EQ(exchange.output(), kUpToInstall + successText());
        const std::vector<std::string> expected =
            earlierBackup ? std::vector<std::string>{"flush", "link", "rename", "remove", "rename", "rename", "flushDirectory"}
                          : std::vector<std::string>{"flush", "link", "rename", "rename", "flushDirectory"};
        EXPECT_EQ(namingSteps(exchange.platform), expected);
        EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
        EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
    }
}

TEST(Install, AnEarlierBackupGoesOnlyWhenItIsWhatStandsInTheWay) {
    // The second name fails for another reason: the earlier backup stays, nothing changes.
    Exchange exchange;
    exchange.platform.putFile(kBackup, Bytes(10, 0x01));
    exchange.platform.injectFault(operationInCleanRun({"link"}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(),
              kUpToInstall + "\a\n\n  Error renaming Server file " + kServer + " to " + kBackup + "\n");
    EXPECT_EQ(exchange.platform.file(kBackup), Bytes(10, 0x01));
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
}

TEST(Install, AFailedReplaceLeavesTheOldServerFileInPlace) {
    Exchange exchange;
    exchange.platform.injectFault(operationInCleanRun({"replace"}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kUpToInstall + "\a\n\n  Error renaming file " + kTarget + " to " + kServer +
                                     "\n    The new Server file name is " + kTarget +
                                     ". Rename to SERVER.EXE to execute.\n\n");
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kTarget), expectedTarget(exchange.loader, exchange.server));
}

TEST(Install, AFolderThatCannotBeFlushedIsToldAfterTheSuccess) {
    Exchange exchange;
    exchange.platform.injectFault(operationInCleanRun({"flushDirectory"}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 0);
    EXPECT_EQ(exchange.output(), kUpToInstall + successText() + "  WARNING: Folder of " + kServer +
                                     " could not be flushed : Input/output error\n\n");
    EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
}

}  // namespace
}  // namespace kedro::testing

/*
 * Runs whole exchanges on the in-memory platform and checks the last stage, in which the finished
 * new file takes the server file's name and the old one is kept as the backup. A test sets up the
 * files, may choose an operation to fail or a file system feature to take away, then compares the
 * exit status, the full output and the files left behind. Fault numbers come from a clean run, so
 * that run must start from the same kinds of files as the failing one: an earlier backup adds a
 * rename and shifts the operations after it.
 */
#include "swap/install.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths.h"
#include "support/exchange_fixture.h"
#include "support/banner.h"
#include "support/failure_steps.h"

namespace kedro::testing {
namespace {

// What a run has printed by the time it starts installing. Tests append the ending they expect, so
// a match also proves that nothing else was printed in between.
const std::string kUpToInstall = kBanner + pathsShown() + kInstalling;

// The number of the first operation `name` on `file` in a clean run with an earlier backup.
std::size_t operationWithEarlierBackup(const std::string& name, const std::string& file) {
    // The earlier backup is put in place first because without it the run would have no rename of
    // kBackup to find, and its later operations would have other numbers.
    Exchange clean;
    clean.platform.putFile(kBackup, Bytes(10, 0x01));
    clean.run();
    for (std::size_t i = 0; i < clean.platform.operationCount(); ++i) {
        // The platform records files by the name the system sees, hence systemPath on the wanted
        // name. The result is i + 1 because injectFault counts operations from 1 while the list
        // starts at 0.
        if (clean.platform.operations()[i] == name && clean.platform.operationFiles()[i] == systemPath(file)) return i + 1;
    }
    // A missing operation fails the calling test here, with its name, instead of letting it go on
    // unnoticed with a fault that matches no operation.
    ADD_FAILURE() << "no " << name << " of " << file;
    return 0;
}

// The run's end where the new file cannot take the server file's name: it stays at `target`.
std::string notInstalled(const std::string& server = kServer, const std::string& target = kTarget) {
    return failureMessage(Step::Install, {kLoader, server, target, kBackup}, "");
}

// Cuts the last character of the success text and ends the added line with two newlines, so the
// sentence about the earlier backup comes before the closing blank line, not after it.
std::string withEarlierBackup(const std::string& success, const std::string& earlierName) {
    return success.substr(0, success.size() - 1) + "  The earlier backup has been renamed to " + earlierName + ".\n\n";
}

// The new number is one above the highest taken, not the first free one: with OL1 and OL3 there,
// the backup moves to OL4 and OL2 stays unused. A higher number therefore means a later move.
TEST(Install, AnEarlierBackupMovesToTheNameAboveTheHighestNumberTaken) {
    struct Case {
        const char* name;
        std::vector<std::string> taken;  // numbered backups there before the run
        std::string movesTo;
    };
    const std::vector<Case> cases = {
        {"none numbered", {}, "SERVER.OL1"},
        {"one numbered", {"SERVER.OL1"}, "SERVER.OL2"},
        {"a gap stays", {"SERVER.OL1", "SERVER.OL3"}, "SERVER.OL4"},
        {"only a high one", {"SERVER.OL8"}, "SERVER.OL9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        // The contents differ in length and value, ten bytes of 0x01 against five of 0x05, so a
        // backup overwritten by another would show up in the checks below.
        exchange.platform.putFile(kBackup, Bytes(10, 0x01));
        for (const std::string& name : c.taken) exchange.platform.putFile("C:\\VXSERVER\\" + name, Bytes(5, 0x05));
        EXPECT_EQ(exchange.run(), 0);
        EXPECT_EQ(exchange.output(), kUpToInstall + withEarlierBackup(successText(), c.movesTo));
        EXPECT_EQ(exchange.platform.file("C:\\VXSERVER\\" + c.movesTo), Bytes(10, 0x01));
        EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
        EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
        for (const std::string& name : c.taken) EXPECT_EQ(exchange.platform.file("C:\\VXSERVER\\" + name), Bytes(5, 0x05));
    }
}

// The lack of a free number must be found before any writing starts: the expected output goes from
// the paths straight to the error, without the installing text.
TEST(Install, WhenTheLastNumberIsTakenNothingIsWritten) {
    Exchange exchange;
    exchange.platform.putFile(kBackup, Bytes(10, 0x01));
    exchange.platform.putFile("C:\\VXSERVER\\SERVER.OL9", Bytes(5, 0x05));
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() +
                                     "\a\n  ERROR: No backup name is left after C:\\VXSERVER\\SERVER.OL9; remove or rename "
                                     "the old backups first!\n\n");
    // The four are the loader, the server file, the backup and SERVER.OL9; a target file would
    // make five.
    EXPECT_EQ(exchange.platform.fileNames().size(), 4u) << "nothing created";
    EXPECT_EQ(exchange.platform.file(kBackup), Bytes(10, 0x01));
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

// Numbered names matter only when an earlier backup has to make way, so a taken OL9 alone must not
// stop the run.
TEST(Install, NoBackupNameIsNeededWhenTheBackupNameIsFree) {
    Exchange exchange;
    exchange.platform.putFile("C:\\VXSERVER\\SERVER.OL9", Bytes(5, 0x05));
    EXPECT_EQ(exchange.run(), 0);
    EXPECT_EQ(exchange.output(), kUpToInstall + successText());
    EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
}

// The failing rename is the one that moves the earlier backup aside. It comes after the new file
// is complete but before the server file is touched, so the target holds the whole new file and
// both old files keep their names. The message speaks of the server file's own backup step.
TEST(Install, AnEarlierBackupThatCannotMoveLeavesTheServerFileAsItWas) {
    Exchange exchange;
    exchange.platform.putFile(kBackup, Bytes(10, 0x01));
    exchange.platform.injectFault(operationWithEarlierBackup("rename", kBackup), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(),
              kUpToInstall + "\a\n\n  Error renaming Server file " + kServer + " to " + kBackup + "\n");
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kBackup), Bytes(10, 0x01));
    EXPECT_EQ(exchange.platform.file(kTarget), expectedTarget(exchange.loader, exchange.server));
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

// A server file named like a backup, .OLD or .OL with a digit in either letter case, is refused at
// installation. The copy has been made by then, so the new file is left complete under the target
// name in the server's own folder.
TEST(Install, AServerFileThatIsItselfABackupIsNeverBackedUpOverItself) {
    struct Case {
        std::string server;
        std::string target;
    };
    for (const Case& c : {Case{"C:\\SYS\\SERVER.OL1", "C:\\SYS\\SERVER$$.SWP"}, Case{"C:\\SYS\\SERVER.ol9", "C:\\SYS\\SERVER$$.SWP"},
                          Case{"C:\\SYS\\SERVER.OLD", "C:\\SYS\\SERVER$$.SWP"}, Case{"/srv/server.old", "/srv/SERVER$$.SWP"}}) {
        SCOPED_TRACE(c.server);
        Exchange exchange;
        exchange.place();
        exchange.platform.putFile(c.server, exchange.serverBytes);
        EXPECT_EQ(runExchange(exchange.platform, {kLoader, c.server}), 1);
        EXPECT_EQ(exchange.output(), kBanner + pathsShown(c.server) + kInstalling + notInstalled(c.server, c.target));
        EXPECT_EQ(exchange.platform.file(c.server), exchange.serverBytes);
        EXPECT_EQ(exchange.platform.file(c.target), expectedTarget(exchange.loader, exchange.server));
        // The four are the loader and the default server file from place(), the server file of
        // this case, and its target.
        EXPECT_EQ(exchange.platform.fileNames().size(), 4u) << "no backup: only the new file is added";
    }
}

TEST(Install, NamesTheFilesInTheSuccessMessageWithoutTheirFolders) {
    Exchange exchange;
    exchange.place();
    exchange.platform.putFile("A:\\NEW\\LDR.BIN", exchange.loaderBytes);
    exchange.platform.putFile("C:\\SYS\\SERVER", exchange.serverBytes);
    EXPECT_EQ(runExchange(exchange.platform, {"A:\\NEW\\LDR.BIN", "C:\\SYS\\SERVER"}), 0);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown("C:\\SYS\\SERVER", "A:\\NEW\\LDR.BIN") + kInstalling +
                                     successText("LDR.BIN", "SERVER"));
    // A server name without an extension still gets .OLD for its backup, in the server's folder.
    EXPECT_EQ(exchange.platform.file("C:\\SYS\\SERVER.OLD"), exchange.serverBytes);
    EXPECT_FALSE(exchange.platform.hasFile("C:\\SYS\\SERVER$$.SWP"));
}


// The new file's data must be flushed before any name changes; otherwise a server file could be
// replaced by one whose contents never reached the disk. The failed flush therefore leaves no
// backup behind.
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
        // Flushes change no name but are kept, since their place among the renames is part of what
        // is tested. Refused attempts are recorded too, which is why "link" appears in the lists
        // for file systems without links.
        if (operation == "flush" || operation == "rename" || operation == "replace" || operation == "link" ||
            operation == "remove" || operation == "flushDirectory") {
            steps.push_back(operation);
        }
    }
    return steps;
}

TEST(Install, EachFileSystemKeepsTheOldFileAndMakesTheSameFiles) {
    struct Case {
        const char* name;
        bool hardLinks, replaces, earlierBackup;
        std::vector<std::string> steps;
    };
    // In the third case the first flush is for the new file, the link is refused, the second flush
    // is for the copy of the old file, and the rename gives that copy the backup's name before the
    // replace. Without replace there is no copy and so no second flush: the server file itself is
    // renamed to the backup, then the target to the server's name.
    const std::vector<Case> cases = {
        // The old file gets a second name, and the new one replaces it in one step.
        {"links", true, true, false, {"flush", "link", "replace", "flushDirectory"}},
        {"links, an earlier backup", true, true, true, {"flush", "rename", "link", "replace", "flushDirectory"}},
        // Without links the old file is copied to a name of its own, then renamed to the
        // backup's: the server file is there at every moment.
        {"no links", false, true, false, {"flush", "link", "flush", "rename", "replace", "flushDirectory"}},
        {"no links, an earlier backup", false, true, true,
         {"flush", "rename", "link", "flush", "rename", "replace", "flushDirectory"}},
        // FAT in a disk image replaces no name: two renames that never replace.
        {"no links, no replace", false, false, false, {"flush", "link", "rename", "rename", "flushDirectory"}},
        {"no links, no replace, an earlier backup", false, false, true,
         {"flush", "rename", "link", "rename", "rename", "flushDirectory"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        if (!c.hardLinks) exchange.platform.setNoHardLinks();
        if (!c.replaces) exchange.platform.setNoReplace();
        if (c.earlierBackup) exchange.platform.putFile(kBackup, Bytes(10, 0x01));
        ASSERT_EQ(exchange.run(), 0);
        EXPECT_EQ(exchange.output(), kUpToInstall + (c.earlierBackup ? withEarlierBackup(successText(), "SERVER.OL1")
                                                                     : successText()));
        EXPECT_EQ(namingSteps(exchange.platform), c.steps);
        EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
        EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
        // Loader, server file and backup make three; an earlier backup, now SERVER.OL1, makes
        // four.
        EXPECT_EQ(exchange.platform.fileNames().size(), c.earlierBackup ? 4u : 3u) << "no copy or target left";
    }
}

// An injected error differs from a file system that has no links: the run does not fall back to a
// copy but stops. The earlier backup has already moved to SERVER.OL1 and stays there, whole.
TEST(Install, ALinkRefusedForAnotherReasonKeepsEveryBackup) {
    Exchange exchange;
    exchange.platform.putFile(kBackup, Bytes(10, 0x01));
    exchange.platform.injectFault(operationWithEarlierBackup("link", kBackup), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(),
              kUpToInstall + "\a\n\n  Error renaming Server file " + kServer + " to " + kBackup + "\n");
    EXPECT_EQ(exchange.platform.file("C:\\VXSERVER\\SERVER.OL1"), Bytes(10, 0x01));
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kTarget), expectedTarget(exchange.loader, exchange.server));
}

// The replace is the single step that changes what the server's name refers to, so its failure
// leaves the old file under that name and the complete new one at the target.
TEST(Install, AFailedReplaceLeavesTheOldServerFileInPlace) {
    Exchange exchange;
    exchange.platform.injectFault(operationInCleanRun({"replace"}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kUpToInstall + notInstalled());
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.file(kTarget), expectedTarget(exchange.loader, exchange.server));
}

// The folder is flushed after the new file is in place, so a failure there cannot undo the
// exchange: the status stays 0 and the warning follows the success text.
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

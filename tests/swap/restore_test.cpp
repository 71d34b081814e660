// Putting the backup back. Every operation of a clean restore is made to fail in turn, and
// the machine is stopped dead before and after each, on the in-memory platform and (for
// the failures) on the real POSIX layer: each fault must end in its own message, and both
// files must still be there under a name, the server's name never empty where the file
// system has hard links.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "cli/run_sequence.h"
#include "platform/paths.h"
#include "support/memory_platform.h"
#ifndef _WIN32
#include "platform/linux/linux_console.h"
#include "platform/linux/linux_platform.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"
#endif
#include "support/exchange_fixture.h"
#include "support/banner.h"
#include "support/loop_points.h"

namespace kedro::testing {
namespace {

const std::string kIo = "Input/output error\n";

struct RestoreNames {
    std::string server, backup, kept;
};

// The server file now (the new one of an exchange) and the backup (the old one).
struct Files {
    Bytes current, backup;
    Files() {
        ServerSample older, newer;
        newer.osImageOffset = 6200;
        newer.linkNodes = {300, 900};
        backup = samples::makeServer(older);
        current = samples::makeServer(newer);
    }
};

std::string restored(const RestoreNames& n) {
    return "\n\n  The Server file " + n.server + " has been restored from " + n.backup +
           ".\n  The replaced Server file has been renamed to SERVER.OLD.\n\n";
}

std::string renameFailed(const std::string& from, const std::string& to, const std::string& where) {
    return "\a\n\n  Error renaming file " + from + " to " + to + "\n    " + where + "\n\n";
}

std::string keepFailed(const RestoreNames& n) {
    return "\a\n\n  Error renaming Server file " + n.server + " to " + n.kept + "\n    Nothing has changed.\n\n";
}

std::string leftRestored(const RestoreNames& n) {
    return renameFailed(n.kept, n.backup,
                        "The Server file " + n.server + " has been restored from " + n.backup +
                            "; the replaced Server file is " + n.kept + ".");
}

// The folder of the server file, as the messages show it.
std::string folderShown(const RestoreNames& n) { return n.server.substr(0, n.server.find_last_of("/\\") + 1); }

// What a failure of one operation must print after the banner, told by what it is.
std::string expectedAfterBanner(const std::string& operation, const std::string& file, const RestoreNames& n) {
    const std::string backup = systemPath(n.backup);
    const std::string server = systemPath(n.server);
    // A folder that cannot be locked is refused before anything is looked at.
    if (operation == "lockFolder") {
        return "\a\n  ERROR: Folder " + folderShown(n) + " cannot be locked : " + kIo + "\n\n";
    }
    if (operation == "openRead") return "\a\n  Error opening file " + n.backup + " : " + kIo + "\n\n";
    if (operation == "length") return "\a\n  ERROR: File " + n.backup + " is not a valid Server file!\n\n";
    if (operation == "seek" || operation == "read") return "\a\n  Error reading Server file " + n.backup + " : " + kIo + "\n\n";
    if (operation == "kindOf" && file == server) return "\a\n  Error opening file " + n.server + " : " + kIo + "\n\n";
    if (operation == "kindOf" || operation == "link") return keepFailed(n);
    if (operation == "replace") return renameFailed(n.backup, n.server, "Nothing has changed.");
    if (operation == "rename" && file == server) return keepFailed(n);
    if (operation == "rename" && file == backup) return renameFailed(n.backup, n.server, "Nothing has changed.");
    if (operation == "rename") return leftRestored(n);
    if (operation == "flushDirectory") {
        return restored(n) + "  WARNING: Folder of " + n.server + " could not be flushed : " + kIo + "\n";
    }
    return restored(n);  // the lock, the identity check and the close: the restore goes on
}

// Both files under a name; the server's name held by one of them unless the file system has
// no hard links; on success the two have changed places.
void checkBothKept(const std::map<std::string, Bytes>& after, const Files& files, const RestoreNames& n, int status,
                   bool serverAlwaysThere, const std::string& output = "") {
    if (output.find("Nothing has changed.") != std::string::npos) {
        const std::map<std::string, Bytes> before{{n.server, files.current}, {n.backup, files.backup}};
        EXPECT_TRUE(after == before) << "the folder is as it was, as the message says";
    }
    int current = 0, backup = 0;
    for (const auto& [name, bytes] : after) {
        // A lock file that could not be locked or removed stays empty: the next run takes it over.
        if (name == folderShown(n) + "SERVER$$.LCK" && bytes.empty()) continue;
        EXPECT_TRUE(name == n.server || name == n.backup || name == n.kept) << "unexpected file " << name;
        current += bytes == files.current;
        backup += bytes == files.backup;
    }
    EXPECT_GE(current, 1) << "the server file that was there is kept";
    EXPECT_GE(backup, 1) << "the backup is kept";
    if (serverAlwaysThere) {
        EXPECT_TRUE(after.count(n.server)) << "a server file at every moment";
    }
    if (status == 0) {
        ASSERT_TRUE(after.count(n.server) && after.count(n.backup));
        EXPECT_TRUE(after.at(n.server) == files.backup);
        EXPECT_TRUE(after.at(n.backup) == files.current);
        EXPECT_FALSE(after.count(n.kept));
    }
}

// ---- On the in-memory platform.

const std::string kRestored = "C:\\VXSERVER\\SERVER$$.RST";  // the replaced file while the two change
const RestoreNames kMemoryNames{kServer, kBackup, kRestored};

std::map<std::string, Bytes> filesOf(const MemoryPlatform& platform) {
    std::map<std::string, Bytes> all;
    for (const std::string& name : platform.fileNames()) all[name] = platform.file(name);
    return all;
}

int restoreInMemory(MemoryPlatform& platform, const Files& files, bool hardLinks) {
    platform.putFile(kServer, files.current);
    platform.putFile(kBackup, files.backup);
    if (!hardLinks) platform.setNoHardLinks();
    return runRestore(platform, {});
}

const RestoreNames kMemorySystemNames{systemPath(kServer), systemPath(kBackup), systemPath(kRestored)};

TEST(Restore, InMemoryEachFaultEndsInItsMessageAndKeepsBothFiles) {
    const Files files;
    for (const bool hardLinks : {true, false}) {
        MemoryPlatform clean;
        ASSERT_EQ(restoreInMemory(clean, files, hardLinks), 0);
        ASSERT_EQ(clean.output(), kBanner + restored(kMemoryNames));
        for (std::size_t n = 1; n <= clean.operationCount(); ++n) {
            const std::string& operation = clean.operations()[n - 1];
            // Without hard links the refused link is how the renames begin.
            if (!hardLinks && operation == "link") continue;
            SCOPED_TRACE(std::string(hardLinks ? "hard links: " : "no hard links: ") + "operation " +
                         std::to_string(n) + " (" + operation + " " + clean.operationFiles()[n - 1] + ") fails");
            countPoint("restore/in_memory_faults");
            MemoryPlatform platform;
            platform.injectFault(n, MemoryPlatform::Fault::Fail);
            const int status = restoreInMemory(platform, files, hardLinks);
            // The look for what an unfinished restore left tells nothing when it fails.
            const auto& before = clean.operations();
            const bool lookForLeftover = operation == "kindOf" && clean.operationFiles()[n - 1] == systemPath(kRestored) &&
                                         std::find(before.begin(), before.begin() + static_cast<long>(n), "openRead") ==
                                             before.begin() + static_cast<long>(n);
            const std::string expected =
                expectedAfterBanner(lookForLeftover ? "goesOn" : operation, clean.operationFiles()[n - 1], kMemoryNames);
            EXPECT_EQ(::testing::PrintToString(platform.output()), ::testing::PrintToString(kBanner + expected));
            EXPECT_EQ(status, expected.rfind("\a", 0) == 0 ? 1 : 0);
            checkBothKept(filesOf(platform), files, kMemorySystemNames, status, hardLinks, platform.output());
            EXPECT_EQ(platform.openHandleCount(), 0u);
        }
    }
}

// The backup cannot take the server's name, and the step that would undo the first fails
// too: each way of keeping the server file has its own message, and the files are where
// it says.
TEST(Restore, WhenTheWayBackFailsTooTheMessageSaysWhereEachFileIs) {
    const Files files;
    struct Case {
        bool hardLinks;
        const char* placing;  // the step that puts the backup in place, and fails
        const char* undoing;  // the step that would undo the keeping, and fails too
        std::string where;
        std::map<std::string, Bytes> left;
    };
    const std::vector<Case> cases = {
        {true, "replace", "remove", "Nothing has changed; " + kRestored + " is a second name of the Server file.",
         {{systemPath(kServer), files.current}, {systemPath(kBackup), files.backup}, {systemPath(kRestored), files.current}}},
        {false, "rename", "rename",
         "The Server file is now " + kRestored + "; its backup is still " + kBackup + ".",
         {{systemPath(kBackup), files.backup}, {systemPath(kRestored), files.current}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hardLinks ? "hard links" : "no hard links");
        MemoryPlatform clean;
        ASSERT_EQ(restoreInMemory(clean, files, c.hardLinks), 0);
        // The placing step: the first that moves the backup.
        std::size_t placing = 0;
        for (std::size_t i = 0; i < clean.operationCount() && placing == 0; ++i) {
            if (clean.operations()[i] == c.placing && clean.operationFiles()[i] == systemPath(kBackup)) placing = i + 1;
        }
        ASSERT_NE(placing, 0u);
        MemoryPlatform platform;
        platform.injectFault(placing, MemoryPlatform::Fault::Fail);
        platform.injectFault(placing + 1, MemoryPlatform::Fault::Fail);
        EXPECT_EQ(restoreInMemory(platform, files, c.hardLinks), 1);
        ASSERT_GT(platform.operationCount(), placing);
        EXPECT_EQ(platform.operations()[placing], c.undoing);
        EXPECT_EQ(platform.operationFiles()[placing], systemPath(kRestored)) << "the undoing step is on the kept name";
        EXPECT_EQ(::testing::PrintToString(platform.output()),
                  ::testing::PrintToString(kBanner + renameFailed(kBackup, kServer, c.where)));
        EXPECT_EQ(filesOf(platform), c.left);
        EXPECT_EQ(platform.openHandleCount(), 0u);
    }
}

// A clean restore, then the same restore stopped dead before and after each of its
// operations, with hard links and without: `check` looks at what each stop left.
void eachStop(const char* loop, const Files& files, const std::function<void(MemoryPlatform&, bool)>& check) {
    for (const bool hardLinks : {true, false}) {
        MemoryPlatform clean;
        ASSERT_EQ(restoreInMemory(clean, files, hardLinks), 0);
        for (std::size_t n = 1; n <= clean.operationCount(); ++n) {
            for (const auto when : {MemoryPlatform::Stop::Before, MemoryPlatform::Stop::After}) {
                SCOPED_TRACE(std::string(hardLinks ? "hard links: " : "no hard links: ") + "stop " +
                             (when == MemoryPlatform::Stop::Before ? "before" : "after") + " operation " +
                             std::to_string(n) + " (" + clean.operations()[n - 1] + ")");
                countPoint(loop);
                MemoryPlatform platform;
                platform.stopAt(n, when);
                restoreInMemory(platform, files, hardLinks);
                check(platform, hardLinks);
            }
        }
    }
}

TEST(Restore, AStopAtAnyMomentLeavesBothFilesAndASecondRestoreFinishesOrUndoes) {
    const Files files;
    eachStop("restore/in_memory_stops", files, [&](MemoryPlatform& platform, bool hardLinks) {
        checkBothKept(filesOf(platform), files, kMemorySystemNames, 1, hardLinks);
    });
}

// A restore stopped dead at any moment, then a second restore and an exchange after it: the
// two server versions are never lost, and nothing is left under the restore's own name.
TEST(Restore, AStopAtAnyMomentThenARestoreAndAnExchangeLoseNoServerVersion) {
    const Files files;
    const Bytes loader = samples::makeLoader(LoaderSample{});
    eachStop("restore/in_memory_stops_then_runs", files, [&](MemoryPlatform& platform, bool) {
        const auto versionsKept = [&](const char* after) {
            int current = 0, backup = 0;
            for (const auto& [name, bytes] : filesOf(platform)) {
                current += bytes == files.current;
                backup += bytes == files.backup;
            }
            EXPECT_GE(current, 1) << after;
            EXPECT_GE(backup, 1) << after;
        };
        platform.restart();
        EXPECT_EQ(runRestore(platform, {}), 0) << platform.output();
        versionsKept("the second restore");
        EXPECT_FALSE(platform.hasFile(kRestored));
        platform.putFile(kLoader, loader);
        RunSettings yes;
        yes.answer = AnswerAhead::Yes;
        EXPECT_EQ(runExchange(platform, {}, yes), 0) << platform.output();
        versionsKept("the exchange");
        EXPECT_FALSE(platform.hasFile(kRestored));
        EXPECT_FALSE(platform.hasFile(kTarget));
    });
}

// What an unfinished restore left under its own name, as the next run finds it.
TEST(Restore, WhatAStoppedRestoreLeftIsSettledBeforeAnythingElse) {
    const Files files;
    const std::string refused = "\a\n  ERROR: " + kRestored + " holds a Server file that a restore left; ";
    struct Case {
        const char* name;
        std::function<void(MemoryPlatform&)> place;  // beside the server file
        bool dryRun;
        std::string message;  // empty: settled, and the restore goes on
    };
    const std::vector<Case> cases = {
        {"a second name of the server file",
         [&](MemoryPlatform& p) {
             p.putFile(kBackup, files.backup);
             p.linkFile(kServer, kRestored);
         },
         false, ""},
        {"a file of its own, the backup's name free", [&](MemoryPlatform& p) { p.putFile(kRestored, files.backup); },
         false, ""},
        {"a file of its own, the backup's name taken",
         [&](MemoryPlatform& p) {
             p.putFile(kBackup, files.backup);
             p.putFile(kRestored, Bytes(4096, 1));
         },
         false, refused + "move it away first.\n\n"},
        {"any file, for --check",
         [&](MemoryPlatform& p) {
             p.putFile(kBackup, files.backup);
             p.linkFile(kServer, kRestored);
             p.putFile(kLoader, samples::makeLoader(LoaderSample{}));
         },
         true, refused + "a run puts it back first.\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPlatform platform;
        platform.putFile(kServer, files.current);
        c.place(platform);
        const auto before = filesOf(platform);
        RunSettings check;
        check.dryRun = true;
        const int status = c.dryRun ? runExchange(platform, {}, check) : runRestore(platform, {});
        if (c.message.empty()) {
            EXPECT_EQ(status, 0) << platform.output();
            EXPECT_FALSE(platform.hasFile(kRestored));
            EXPECT_EQ(platform.file(kServer), files.backup);
            EXPECT_EQ(platform.file(kBackup), files.current);
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(platform.output(), kBanner + c.message);
            EXPECT_EQ(filesOf(platform), before) << "nothing changes";
        }
    }
}

TEST(Restore, RefusesWhatCannotBeRestored) {
    const Files files;
    struct Case {
        const char* name;
        std::function<void(MemoryPlatform&)> place;
        std::vector<std::string> arguments;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no backup", [&](MemoryPlatform& p) { p.putFile(kServer, files.current); }, {},
         "\a\n  Error opening file " + kBackup + " : No such file or directory\n\n\n"},
        {"a backup shorter than a header block",
         [&](MemoryPlatform& p) {
             p.putFile(kServer, files.current);
             p.putFile(kBackup, Bytes(100));
         },
         {}, "\a\n  ERROR: File " + kBackup + " is not a valid Server file!\n\n"},
        {"a loader file as the backup",
         [&](MemoryPlatform& p) {
             p.putFile(kServer, files.current);
             p.putFile(kBackup, samples::makeLoader(LoaderSample{}));
         },
         {}, "\a\n  ERROR: File " + kBackup + " is not a valid Server file!\n\n"},
        {"a backup without a swappable loader",
         [&](MemoryPlatform& p) {
             ServerSample old;
             old.swapFormat = 0x100;
             p.putFile(kServer, files.current);
             p.putFile(kBackup, samples::makeServer(old));
         },
         {}, "\a\n  ERROR: Server file " + kBackup + " does not contain a swappable loader!\n\n"},
        {"the backup is a second name of the server file",
         [&](MemoryPlatform& p) {
             p.putFile(kServer, files.current);
             p.linkFile(kServer, kBackup);
         },
         {}, "\a\n  ERROR: Backup file " + kBackup + " is the Server file " + kServer +
                 " itself; there is nothing to restore!\n\n"},
        {"a server path that is a backup", [&](MemoryPlatform& p) { p.putFile(kBackup, files.backup); }, {kBackup},
         "\a\n  ERROR: Server file " + kBackup + " is itself a backup; it has none to be restored from!\n\n"},
        {"another exchange in the folder",
         [&](MemoryPlatform& p) {
             p.putFile(kServer, files.current);
             p.putFile(kBackup, files.backup);
             p.setFolderLock(FolderLock::Busy);
         },
         {}, "\a\n  ERROR: Another exchange is running in the folder of " + kServer + "!\n\n"},
        {"two paths", [](MemoryPlatform&) {}, {"A", "B"},
         "\a\n  ERROR: --restore takes one serverFilePath at most\n\n  Try 'kedro --help' for the options.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPlatform platform;
        c.place(platform);
        const auto before = filesOf(platform);
        EXPECT_EQ(runRestore(platform, c.arguments), 1);
        EXPECT_EQ(platform.output(), kBanner + c.message);
        EXPECT_EQ(filesOf(platform), before) << "nothing changes";
    }
}

TEST(Restore, ABackupAloneSimplyTakesTheServersName) {
    const Files files;
    MemoryPlatform platform;
    platform.putFile(kBackup, files.backup);
    EXPECT_EQ(runRestore(platform, {}), 0);
    EXPECT_EQ(platform.output(), kBanner + "\n\n  The Server file " + kServer + " has been restored from " + kBackup + ".\n\n");
    EXPECT_EQ(platform.fileNames(), std::vector<std::string>{systemPath(kServer)});
    EXPECT_TRUE(platform.file(kServer) == files.backup);
}

#ifndef _WIN32
// ---- On the real POSIX layer: every system call of a clean restore fails in turn.

struct RealFolder {
    TempFolder folder;
    RestoreNames names;
    explicit RealFolder(const Files& files) {
        std::filesystem::create_directories(folder / "srv");
        names = {folder / "srv/SERVER.EXE", folder / "srv/SERVER.OLD", folder / "srv/SERVER$$.RST"};
        samples::writeFile(names.server, files.current);
        samples::writeFile(names.backup, files.backup);
    }
    std::map<std::string, Bytes> files() const {
        std::map<std::string, Bytes> all;
        for (const auto& entry : std::filesystem::directory_iterator(folder / "srv")) {
            const std::string text = readWholeFile(entry.path().string());
            all[entry.path().string()] = Bytes(text.begin(), text.end());
        }
        return all;
    }
};

// The platform operation each system call of a clean restore serves, told by what the
// call is and by the calls before it.
std::vector<std::string> operationsOf(const std::vector<SystemCall>& calls, const RestoreNames& n) {
    std::vector<std::string> operations;
    bool backupOpened = false, lengthTaken = false, installing = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const SystemCall& call = calls[i];
        const bool lockFile = call.file == folderShown(n) + "SERVER$$.LCK";
        std::string operation = "goesOn";  // the folder's lock, the identity checks, a close
        if (lockFile) {
            // The lock file's open, look and lock; a second look goes on with another try,
            // and its removal at the end is no failure.
            if (call.name == "open" || call.name == "fstat" || call.name == "flock") operation = "lockFolder";
        } else if (call.name == "open" && call.file == n.backup) {
            operation = "openRead";
            backupOpened = true;
        } else if (call.name == "fstat" && backupOpened && !lengthTaken) {
            // The first look at the opened backup belongs to its open, the second is its length.
            operation = calls[i - 1].name == "open" ? "openRead" : "length";
            lengthTaken = operation == "length";
        } else if (call.name == "pread") {
            operation = "read";
        } else if (call.name == "lstat" && i == 0) {
            operation = "goesOn";  // whether the server path is a symbolic link to follow
        } else if (call.name == "lstat" && call.file == n.kept && !backupOpened) {
            operation = "goesOn";  // the look for what an unfinished restore left tells nothing when it fails
        } else if (call.name == "lstat" || call.name == "unlink") {
            operation = "kindOf";
        } else if (call.name == "link") {
            operation = "link";
            installing = true;
        } else if (call.name == "rename") {
            operation = "replace";
        } else if (call.name == "renameNoReplace") {
            operation = "rename";
        } else if (installing && (call.name == "open" || call.name == "fsync")) {
            operation = "flushDirectory";
        }
        operations.push_back(operation);
    }
    return operations;
}

int restoreOnTheRealLayer(ScriptedSystemCalls& calls, const std::string& server) {
    LinuxPlatform platform(calls);
    LinuxConsole console(calls);
    return runRestore(platform, console, {server});
}

TEST(Restore, OnTheRealLayerEachFailingCallEndsInItsMessageAndKeepsBothFiles) {
    const Files files;
    RealFolder cleanFolder(files);
    ScriptedSystemCalls clean;
    ASSERT_EQ(restoreOnTheRealLayer(clean, cleanFolder.names.server), 0);
    const std::vector<std::string> operations = operationsOf(clean.calls(), cleanFolder.names);
    for (std::size_t n = 1; n <= operations.size(); ++n) {
        const SystemCall& call = clean.calls()[n - 1];
        SCOPED_TRACE("call " + std::to_string(n) + " (" + call.name + " " + call.file + ", " + operations[n - 1] +
                     ") fails");
        countPoint("restore/real_layer");
        RealFolder folder(files);
        const RestoreNames& names = folder.names;
        const std::string& cleanPath = cleanFolder.folder.path;  // the same file in this run's folder
        const std::string file =
            call.file.rfind(cleanPath, 0) == 0 ? folder.folder.path + call.file.substr(cleanPath.size()) : call.file;
        const std::string expected = expectedAfterBanner(operations[n - 1], file, names);

        ScriptedSystemCalls faulty;
        faulty.plan(n, ScriptedSystemCalls::Fault::Fail);
        const int status = restoreOnTheRealLayer(faulty, names.server);
        EXPECT_EQ(::testing::PrintToString(faulty.output()), ::testing::PrintToString(kBanner + expected));
        EXPECT_EQ(status, expected.rfind("\a", 0) == 0 ? 1 : 0);
        checkBothKept(folder.files(), files, names, status, true, faulty.output());
    }
}
#endif

}  // namespace
}  // namespace kedro::testing

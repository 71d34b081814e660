// The machine stops dead just before and just after each operation of a clean exchange:
// there is a server file at every moment, the old one or (only with the old one as the
// backup) the new one, and a second, clean run then ends with the new file installed.
#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/exchange_fixture.h"
#include "support/loop_points.h"
#ifndef _WIN32
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "platform/linux/linux_console.h"
#include "platform/linux/linux_platform.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"
#endif

namespace kedro::testing {
namespace {

// A chain moved in the copy's buffers, or one that runs backward and is walked ahead of it.
enum class Chain { Forward, Backward };

// Both files and the expected result come from the same settings, so the settings have to be
// complete before the bytes are made. The tests take the pair as const and write fresh files from
// it for each run.
struct Pair {
    LoaderSample loader;
    ServerSample server;
    Bytes loaderBytes, serverBytes, newServer;
    explicit Pair(Chain chain = Chain::Forward) {
        loader.length = 9000;
        server.linkNodes = chain == Chain::Forward ? std::vector<std::uint32_t>{300, 1200, 7000}
                                                   : std::vector<std::uint32_t>{7000, 1200, 300};
        server.loaderLevel = 7;  // the question is asked each time
        loaderBytes = samples::makeLoader(loader);
        serverBytes = samples::makeServer(server);
        newServer = expectedTarget(loader, server);
    }
};

// What a stop may leave: gives whether the new file is already installed.
bool checkStopped(const Pair& pair, bool hasServer, const Bytes& server, bool hasBackup, const Bytes& backup) {
    // Judges the files alone, not what the run returned. The new server counts only if the backup
    // holds the old bytes; any other content must be the old server in full. A backup beside the
    // old server is not looked at, since a stop may fall between making the backup and putting the
    // new file in place. The checks record a failure and go on, so the result still tells the
    // caller whether a second run is due.
    EXPECT_TRUE(hasServer) << "a server file at every moment";
    if (!hasServer) return false;
    if (server == pair.newServer) {
        EXPECT_TRUE(hasBackup && backup == pair.serverBytes) << "the new file only with the old one as the backup";
        return true;
    }
    EXPECT_TRUE(server == pair.serverBytes) << "else the old file, whole";
    return false;
}

// A clean run first shows how many operations there are; then each number is tried with a stop
// before and a stop after it, on a new platform. If the clean run makes 20 operations, that gives
// 40 stopped runs.
void stopAtEveryOperation(const Pair& pair) {
    MemoryPlatform clean;
    clean.putFile(kLoader, pair.loaderBytes);
    clean.putFile(kServer, pair.serverBytes);
    clean.setKeys("y");
    // Without a clean run the count would mean nothing, so a failure here ends the function.
    ASSERT_EQ(runExchange(clean, {}), 0);
    for (std::size_t n = 1; n <= clean.operationCount(); ++n) {
        for (const auto when : {MemoryPlatform::Stop::Before, MemoryPlatform::Stop::After}) {
            // Operations are numbered from 1 but stored from 0, hence n - 1.
            SCOPED_TRACE("stopped " + std::string(when == MemoryPlatform::Stop::Before ? "before" : "after") +
                         " operation " + std::to_string(n) + " (" + clean.operations()[n - 1] + ")");
            countPoint("crash_points/in_memory");
            MemoryPlatform platform;
            platform.putFile(kLoader, pair.loaderBytes);
            platform.putFile(kServer, pair.serverBytes);
            platform.setKeys("y");
            platform.stopAt(n, when);
            // The result is dropped on purpose: a stopped run has no meaningful one, and the files
            // it left are what is checked.
            runExchange(platform, {});
            const bool installed =
                checkStopped(pair, platform.hasFile(kServer), platform.hasFile(kServer) ? platform.file(kServer) : Bytes{},
                             platform.hasFile(kBackup), platform.hasFile(kBackup) ? platform.file(kBackup) : Bytes{});
            // With the new server in place the exchange is done, so only a run stopped earlier is
            // followed by a second one.
            if (installed) continue;
            platform.restart();
            // The stopped run may have used up its key, and the question is asked again.
            platform.setKeys("y");
            EXPECT_EQ(runExchange(platform, {}), 0) << platform.output();
            EXPECT_TRUE(platform.file(kServer) == pair.newServer);
            EXPECT_TRUE(platform.file(kBackup) == pair.serverBytes);
            EXPECT_TRUE(platform.file(kLoader) == pair.loaderBytes);
            // Whatever the stopped run left under the target name must not outlast the second run.
            EXPECT_FALSE(platform.hasFile(kTarget));
        }
    }
}

TEST(CrashPoints, InMemoryAServerFileAtEveryMomentAndASecondRunFinishes) {
    for (const Chain chain : {Chain::Forward, Chain::Backward}) {
        SCOPED_TRACE(chain == Chain::Forward ? "a forward chain" : "a backward chain");
        // An ASSERT that fails in the helper returns from the helper only, so the other chain is
        // still tried.
        stopAtEveryOperation(Pair(chain));
    }
}

#ifndef _WIN32
Bytes bytesOf(const std::string& path) {
    const std::string text = readWholeFile(path);
    return Bytes(text.begin(), text.end());
}

// In real folders: a child process runs the exchange and is killed at the chosen system
// call; then the folder is looked at, and a second run is made in it.
// The calls a file system refuses, each with its error.
using Refusals = std::vector<std::pair<std::string, int>>;

// Each run needs a fresh object: the single key is used up by the question, and the call numbers
// would otherwise carry on from the run before.
ScriptedSystemCalls callsRefusing(const Refusals& refusals) {
    ScriptedSystemCalls calls("y");
    for (const auto& [name, error] : refusals) calls.refuse(name, error);
    return calls;
}

// Works like the in-memory sweep, but with real files and a real process to kill. The refusals
// must be the same in the counting run and in the killed one, because they change which calls are
// made, and call n has to mean the same call in both.
void killAtEverySystemCall(const Pair& pair, const Refusals& refusals) {
    std::size_t callCount = 0;
    {
        TempFolder folder;
        samples::writeFile(folder / "L.EXE", pair.loaderBytes);
        samples::writeFile(folder / "S.EXE", pair.serverBytes);
        ScriptedSystemCalls calls = callsRefusing(refusals);
        LinuxPlatform platform(calls);
        LinuxConsole console(calls);
        ASSERT_EQ(runExchange(platform, console, {folder / "L.EXE", folder / "S.EXE"}), 0);
        // Copied out because the log goes away with this block. Console output is not logged, so
        // it adds no stopping points.
        callCount = calls.calls().size();
    }
    for (std::size_t n = 1; n <= callCount; ++n) {
        for (const auto when : {ScriptedSystemCalls::Fault::StopBefore, ScriptedSystemCalls::Fault::StopAfter}) {
            SCOPED_TRACE("killed " + std::string(when == ScriptedSystemCalls::Fault::StopBefore ? "before" : "after") +
                         " system call " + std::to_string(n));
            countPoint("crash_points/real_layer");
            TempFolder folder;
            const std::string loader = folder / "L.EXE", server = folder / "S.EXE", backup = folder / "S.OLD";
            samples::writeFile(loader, pair.loaderBytes);
            samples::writeFile(server, pair.serverBytes);
            // The kill takes the whole process, so the run happens in a child and the test lives
            // on to look at the folder. This is the plain fork, outside any scripted calls.
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child must leave by _exit: returning would run the rest of the tests a second
            // time, and a normal exit could flush output buffers copied from the parent. The
            // destructor of its copy of the folder is not run either.
            if (child == 0) {
                ScriptedSystemCalls calls = callsRefusing(refusals);
                calls.plan(n, when);
                LinuxPlatform platform(calls);
                LinuxConsole console(calls);
                ::_exit(runExchange(platform, console, {loader, server}));
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            // A child that made fewer than n calls would come to its end and exit normally, which
            // fails here instead of passing as a stop that was never tested.
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was stopped dead";
            const bool installed = checkStopped(pair, fileExists(server), fileExists(server) ? bytesOf(server) : Bytes{},
                                                fileExists(backup), fileExists(backup) ? bytesOf(backup) : Bytes{});
            if (installed) continue;
            // No fault is planned this time, but the file system still refuses the same calls, so
            // the second run has to finish under the same limits.
            ScriptedSystemCalls calls = callsRefusing(refusals);
            LinuxPlatform platform(calls);
            LinuxConsole console(calls);
            EXPECT_EQ(runExchange(platform, console, {loader, server}), 0) << calls.output();
            EXPECT_TRUE(bytesOf(server) == pair.newServer);
            EXPECT_TRUE(bytesOf(backup) == pair.serverBytes);
            // A whole copy made before the stop is an earlier backup now, and kept.
            if (fileExists(folder / "S.OL1")) {
                EXPECT_TRUE(bytesOf(folder / "S.OL1") == pair.serverBytes);
            }
            EXPECT_TRUE(bytesOf(loader) == pair.loaderBytes);
            // Neither working file may remain, whichever of them the killed run had got as far as
            // making.
            EXPECT_FALSE(fileExists(folder / "SERVER$$.SWP"));
            EXPECT_FALSE(fileExists(folder / "SERVER$$.BAK"));
        }
    }
}

// Only link is refused here, so the rename without replacing still works and the copy can take the
// backup's name that way.
TEST(CrashPoints, EveryReasonALinkIsRefusedForMakesTheBackupACopy) {
    const Pair pair;
    for (const int reason : {EPERM, EMLINK, ENOTSUP, ENOSYS, EXDEV}) {
        SCOPED_TRACE(std::strerror(reason));
        // A new folder for each reason, so that the backup of one round is not there as an earlier
        // backup in the next.
        TempFolder folder;
        const std::string loader = folder / "L.EXE", server = folder / "S.EXE", backup = folder / "S.OLD";
        samples::writeFile(loader, pair.loaderBytes);
        samples::writeFile(server, pair.serverBytes);
        ScriptedSystemCalls calls = callsRefusing({{"link", reason}});
        LinuxPlatform platform(calls);
        LinuxConsole console(calls);
        EXPECT_EQ(runExchange(platform, console, {loader, server}), 0) << calls.output();
        EXPECT_TRUE(bytesOf(server) == pair.newServer);
        EXPECT_TRUE(bytesOf(backup) == pair.serverBytes);
        // Success alone would not show which way the backup was made. Renames are logged under the
        // old name, so this entry proves that the copy was moved from its working name.
        const auto copied = std::find_if(calls.calls().begin(), calls.calls().end(), [&](const SystemCall& call) {
            return call.name == "renameNoReplace" && call.file == folder / "SERVER$$.BAK";
        });
        EXPECT_NE(copied, calls.calls().end()) << "the backup took its name from its copy";
        EXPECT_FALSE(fileExists(folder / "SERVER$$.BAK"));
    }
}

TEST(CrashPoints, KilledAtAnySystemCallTheFolderHoldsAServerFileAndASecondRunFinishes) {
    // The refusals add up from row to row, and each set leads the exchange through other system
    // calls, so each needs a sweep of its own: two chains on three file systems make six.
    const std::vector<std::pair<const char*, Refusals>> fileSystems = {
        {"links and no-replace renames", {}},
        {"no hard links: the backup is a copy", {{"link", EPERM}}},
        {"neither: a copy, and each name checked before its rename", {{"link", ENOSYS}, {"renameNoReplace", EINVAL}}},
    };
    for (const Chain chain : {Chain::Forward, Chain::Backward}) {
        SCOPED_TRACE(chain == Chain::Forward ? "a forward chain" : "a backward chain");
        const Pair pair(chain);
        for (const auto& [name, refusals] : fileSystems) {
            SCOPED_TRACE(name);
            killAtEverySystemCall(pair, refusals);
        }
    }
}
#endif

}  // namespace
}  // namespace kedro::testing

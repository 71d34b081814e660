// Every operation of a clean exchange is made to fail in turn, on the in-memory platform and
// on the real POSIX layer in a temporary folder (there below its buffers, so that writes it
// holds back fail where a disk fails them). Each fault is matched to the step it belongs to,
// and the run must end in that step's message: whatever fails, the server file is the old
// one or, only on success, the complete new one with the old one kept as the backup.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/paths.h"
#include "support/exchange_fixture.h"
#include "support/failure_steps.h"
#include "support/loop_points.h"
#ifndef _WIN32
#include "platform/linux/linux_console.h"
#include "platform/linux/linux_platform.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"
#endif

namespace kedro::testing {
namespace {

const std::string kIo = "Input/output error\n";

// The pairs every loop exchanges, with a question answered after a stray key and an earlier
// backup in the way. A forward chain is moved in the copy's buffers, with a stretch far from
// any link copied by the system; a chain that runs backward is walked ahead of the copy.
enum class Chain { Forward, Backward };

struct Pair {
    LoaderSample loader;
    ServerSample server;
    Bytes loaderBytes, serverBytes, newServer;
    const Bytes earlierBackup = Bytes(64, 0x0B);
    const std::string keys = "xy";
    Chain chain;
    CopyParts parts;

    explicit Pair(Chain shape) : chain(shape) {
        loader.length = 9000;
        if (chain == Chain::Forward) {
            server.tailLength = 1300000;
            server.linkNodes = {300, 1200, 7000, 90000, 140000, 1200000};
        } else {
            server.tailLength = 150000;
            server.linkNodes = {140000, 90000, 7000, 1200, 300};
        }
        server.loaderLevel = 7;
        loaderBytes = samples::makeLoader(loader);
        serverBytes = samples::makeServer(server);
        newServer = expectedTarget(loader, server);
        parts = {static_cast<std::int64_t>(loaderBytes.size()), server.osImageOffset};
    }
};

const char* chainName(Chain chain) { return chain == Chain::Forward ? "a forward chain" : "a backward chain"; }

enum class Fault { Fail, Short, DiskFull };

const char* faultName(Fault fault) {
    return fault == Fault::Fail ? "fails" : fault == Fault::Short ? "comes up short" : "finds the disk full";
}

// How a run with this fault in this step must end: the message after the clean output up
// to the step, or, when it succeeds, the clean output and what follows it.
struct Outcome {
    bool succeeds = false;
    std::string message;
};

Outcome expectedOutcome(Step step, Fault fault, bool realLayer, bool isRead, const ExchangePaths& paths,
                        const std::string& name, bool isSystemCopy = false) {
    // The real layer reads and writes on after a short transfer.
    if (fault == Fault::Short && realLayer) return {true, ""};
    if (step == Step::Unchecked) return {true, ""};
    if (step == Step::FlushFolder) {
        return {true, "  WARNING: Folder of " + paths.server + " could not be flushed : " + kIo + "\n"};
    }
    // A copy of the old file for the backup reads on after a short read too.
    if (fault == Fault::Short && isRead && step == Step::KeepBackup) return {true, ""};
    const bool copy = step == Step::CopyLoader || step == Step::CopyServer;
    // A copy reads on after a short read, and a walk too; a short copy by the system goes on
    // with the rest; a short write is a full disk.
    if (fault == Fault::Short && (copy || step == Step::ReadLink || step == Step::CheckChain) && isRead) return {true, ""};
    if (fault == Fault::Short && isSystemCopy) return {true, ""};
    // The in-memory platform tells a short read as one with no error recorded.
    std::string reason = fault == Fault::Short ? "Error 0\n" : kIo;
    if (copy) reason = fault == Fault::Fail ? kIo + "\n" : "Out of disk space\n";
    return {false, failureMessage(step, paths, reason, name)};
}

// A snapshot of every file, by name.
using Files = std::map<std::string, Bytes>;

void checkFiles(const Pair& pair, const Files& files, const ExchangePaths& shown, int status, const std::string& output) {
    // Files go by the names the system sees.
    const ExchangePaths paths{systemPath(shown.loader), systemPath(shown.server), systemPath(shown.target),
                              systemPath(shown.backup), systemPath(shown.earlierBackup)};
    for (const auto& [name, bytes] : files) {
        // A lock file that could not be locked or removed stays empty: the next run takes it over.
        if (name.size() > 12 && name.compare(name.size() - 12, 12, "SERVER$$.LCK") == 0 && bytes.empty()) continue;
        EXPECT_TRUE(name == paths.loader || name == paths.server || name == paths.backup || name == paths.target ||
                    name == paths.earlierBackup)
            << "unexpected file " << name;
    }
    // The earlier backup is kept, under its own name or the one it moved to.
    const bool moved = files.count(paths.earlierBackup) != 0;
    EXPECT_TRUE(files.count(moved ? paths.earlierBackup : paths.backup)) << "the earlier backup is kept";
    if (moved) {
        EXPECT_TRUE(files.at(paths.earlierBackup) == pair.earlierBackup) << "the earlier backup is kept whole";
    }
    ASSERT_TRUE(files.count(paths.loader));
    EXPECT_TRUE(files.at(paths.loader) == pair.loaderBytes) << "the loader file is unchanged";
    ASSERT_TRUE(files.count(paths.server)) << "a server file at every moment";
    if (status == 0) {
        EXPECT_TRUE(files.at(paths.server) == pair.newServer) << "the server file is the new one";
        ASSERT_TRUE(files.count(paths.backup));
        EXPECT_TRUE(files.at(paths.backup) == pair.serverBytes) << "the backup is the old one";
        EXPECT_TRUE(moved) << "the earlier backup made way";
        EXPECT_FALSE(files.count(paths.target));
        return;
    }
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(files.at(paths.server) == pair.serverBytes) << "a failed run leaves the old server file";
    if (files.count(paths.backup) && files.at(paths.backup) != pair.serverBytes) {
        EXPECT_TRUE(files.at(paths.backup) == pair.earlierBackup) << "the earlier backup stays where it is, whole";
    }
    if (output.find("The new Server file name is") != std::string::npos) {
        EXPECT_TRUE(files.at(paths.target) == pair.newServer) << "the new file is complete where the message says";
    }
}

void checkOutput(const Outcome& expected, const std::string& output, const std::string& cleanOutput,
                 std::size_t printedBeforeStep, int status) {
    if (expected.succeeds) {
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output, cleanOutput + expected.message);
        return;
    }
    EXPECT_EQ(status, 1);
    ASSERT_LE(printedBeforeStep, output.size());
    EXPECT_EQ(output.substr(0, printedBeforeStep), cleanOutput.substr(0, printedBeforeStep));
    EXPECT_EQ(::testing::PrintToString(output.substr(printedBeforeStep)), ::testing::PrintToString(expected.message));
}

// ---- On the in-memory platform: every operation of the platform interface.

const ExchangePaths kMemoryPaths{kLoader, kServer, kTarget, kBackup, "C:\\VXSERVER\\SERVER.OL1"};

// A name as the run shows it, from the name the system sees.
std::string shownName(const std::string& file, bool backslashes) {
    std::string name = file;
    if (backslashes) std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

// Without hard links the old file is kept as a copy.
int runInMemory(const Pair& pair, MemoryPlatform& platform, bool hardLinks = true) {
    if (!hardLinks) platform.setNoHardLinks();
    platform.putFile(kLoader, pair.loaderBytes);
    platform.putFile(kServer, pair.serverBytes);
    platform.putFile(kBackup, pair.earlierBackup);
    platform.setKeys(pair.keys);
    return runExchange(platform, {});
}

Files filesOf(const MemoryPlatform& platform) {
    Files files;
    for (const std::string& name : platform.fileNames()) files[name] = platform.file(name);
    return files;
}

void checkEveryFaultInMemory(const Pair& pair, bool hardLinks) {
    MemoryPlatform clean;
    ASSERT_EQ(runInMemory(pair, clean, hardLinks), 0);
    const std::vector<Step> steps = memoryRunSteps(clean, kMemoryPaths, pair.parts);
    const Step walkStep = pair.chain == Chain::Forward ? Step::CopyServer : Step::ReadLink;
    EXPECT_NE(std::find(steps.begin(), steps.end(), walkStep), steps.end()) << stepName(walkStep);
    ASSERT_GT(steps.size(), 40u);

    for (std::size_t n = 1; n <= steps.size(); ++n) {
        const std::string& name = clean.operations()[n - 1];
        for (const Fault fault : {Fault::Fail, Fault::Short}) {
            if (fault == Fault::Short && name != "read" && name != "write" && name != "copyRange") continue;
            const std::string where = "operation " + std::to_string(n) + " (" + name + ", " + stepName(steps[n - 1]) +
                                      ") " + faultName(fault);
            SCOPED_TRACE(where);
            countPoint("failure_points/in_memory");
            MemoryPlatform platform;
            platform.injectFault(n, fault == Fault::Fail ? MemoryPlatform::Fault::Fail : MemoryPlatform::Fault::Short);
            const int status = runInMemory(pair, platform, hardLinks);
            const Outcome expected = expectedOutcome(steps[n - 1], fault, false, name == "read", kMemoryPaths,
                                                     shownName(clean.operationFiles()[n - 1], true), name == "copyRange");
            checkOutput(expected, platform.output(), clean.output(), clean.outputBeforeOperations()[n - 1], status);
            checkFiles(pair, filesOf(platform), kMemoryPaths, status, platform.output());
            EXPECT_EQ(platform.openHandleCount(), 0u) << "every opened handle is closed";
        }
    }
}

TEST(FailurePoints, InMemoryEachFaultEndsInItsStepsMessage) {
    for (const Chain chain : {Chain::Forward, Chain::Backward}) {
        SCOPED_TRACE(chainName(chain));
        const Pair pair(chain);
        {
            SCOPED_TRACE("with hard links");
            checkEveryFaultInMemory(pair, true);
        }
        SCOPED_TRACE("without hard links: the backup is a copy");
        checkEveryFaultInMemory(pair, false);
    }
}

// The new file written elsewhere: whatever fails, the inputs and the earlier backup stay as
// they were, and the new file's name holds the complete new file or nothing.
TEST(FailurePoints, InMemoryAnOutputFileIsCompleteOrAbsent) {
    const Pair pair(Chain::Backward);
    const std::string output = "C:\\OUT\\NEW.EXE";
    const std::string outputTarget = "C:\\OUT\\SERVER$$.SWP";
    const auto runToOutput = [&](MemoryPlatform& platform) {
        platform.putFile(kLoader, pair.loaderBytes);
        platform.putFile(kServer, pair.serverBytes);
        platform.putFile(kBackup, pair.earlierBackup);
        platform.setKeys(pair.keys);
        return runExchange(platform, {kLoader, kServer}, RunSettings{.outputPath = output});
    };
    MemoryPlatform clean;
    ASSERT_EQ(runToOutput(clean), 0);
    ASSERT_TRUE(clean.file(output) == pair.newServer);
    for (std::size_t n = 1; n <= clean.operationCount(); ++n) {
        SCOPED_TRACE("operation " + std::to_string(n) + " (" + clean.operations()[n - 1] + ") fails");
        countPoint("failure_points/output_file");
        MemoryPlatform platform;
        platform.injectFault(n, MemoryPlatform::Fault::Fail);
        const int status = runToOutput(platform);
        for (const std::string& name : platform.fileNames()) {
            EXPECT_TRUE(name == systemPath(kLoader) || name == systemPath(kServer) || name == systemPath(kBackup) ||
                        name == systemPath(output) || name == systemPath(outputTarget))
                << "unexpected file " << name;
        }
        EXPECT_TRUE(platform.file(kLoader) == pair.loaderBytes);
        EXPECT_TRUE(platform.file(kServer) == pair.serverBytes);
        EXPECT_TRUE(platform.file(kBackup) == pair.earlierBackup);
        if (platform.hasFile(output)) {
            EXPECT_TRUE(platform.file(output) == pair.newServer) << "never a part of the new file";
        }
        EXPECT_EQ(platform.hasFile(output), status == 0);
        if (platform.output().find("The new Server file name is") != std::string::npos) {
            EXPECT_TRUE(platform.file(outputTarget) == pair.newServer) << "the new file is complete where the message says";
        }
        EXPECT_EQ(platform.openHandleCount(), 0u);
    }
}

#ifndef _WIN32
// ---- On the real POSIX layer, in a temporary folder: every system call it makes.

struct RealFolder {
    TempFolder folder;
    ExchangePaths paths;

    explicit RealFolder(const Pair& pair) {
        std::filesystem::create_directories(folder / "srv");
        paths = {folder / "LOADER.EXE", folder / "srv/SERVER.EXE", folder / "srv/SERVER$$.SWP", folder / "srv/SERVER.OLD",
                 folder / "srv/SERVER.OL1"};
        samples::writeFile(paths.loader, pair.loaderBytes);
        samples::writeFile(paths.server, pair.serverBytes);
        samples::writeFile(paths.backup, pair.earlierBackup);
    }

    Files files() const {
        Files all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder.path)) {
            if (entry.is_regular_file()) {
                const std::string text = readWholeFile(entry.path().string());
                all[entry.path().string()] = Bytes(text.begin(), text.end());
            }
        }
        return all;
    }
};

// The calls a file system refuses, each with its error: none, no hard links, no no-replace
// rename, or neither.
using Refusals = std::vector<std::pair<std::string, int>>;

void refuseAll(ScriptedSystemCalls& calls, const Refusals& refusals) {
    for (const auto& [name, error] : refusals) calls.refuse(name, error);
}

int runOnRealLayer(ScriptedSystemCalls& calls, const ExchangePaths& paths, std::vector<std::string>* leftOpen = nullptr) {
    LinuxPlatform platform(calls);
    LinuxConsole console(calls);
    const int status = runExchange(platform, console, {paths.loader, paths.server});
    console.flushOutput();
    if (leftOpen) *leftOpen = calls.openFiles();
    return status;
}

void checkEveryFaultOnTheRealLayer(const Pair& pair, const Refusals& refusals) {
    RealFolder cleanFolder(pair);
    ScriptedSystemCalls clean(pair.keys);
    refuseAll(clean, refusals);
    ASSERT_EQ(runOnRealLayer(clean, cleanFolder.paths), 0);
    const std::vector<Step> steps = systemCallSteps(clean, cleanFolder.paths, pair.parts);
    // Every step with an operation of its own is met.
    const Step walkStep = pair.chain == Chain::Forward ? Step::CopyServer : Step::ReadLink;
    for (const Step step : {Step::OpenLoader, Step::ReadServer, Step::CreateTarget, Step::CopyLoader, Step::CopyServer,
                            walkStep, Step::FlushTarget, Step::KeepBackup, Step::Install, Step::FlushFolder}) {
        EXPECT_NE(std::find(steps.begin(), steps.end(), step), steps.end()) << stepName(step);
    }

    for (std::size_t n = 1; n <= steps.size(); ++n) {
        const SystemCall& call = clean.calls()[n - 1];
        const bool transfers = call.name == "pread" || call.name == "pwrite" || call.name == "copyFileRange";
        for (const Fault fault : {Fault::Fail, Fault::Short, Fault::DiskFull}) {
            if (fault == Fault::Short && !transfers) continue;
            if (fault == Fault::DiskFull && call.name != "pwrite" && call.name != "copyFileRange") continue;
            const std::string where = "call " + std::to_string(n) + " (" + call.name + " " + call.file + ", " +
                                      stepName(steps[n - 1]) + ") " + faultName(fault);
            SCOPED_TRACE(where);
            countPoint("failure_points/real_layer");
            RealFolder folder(pair);
            const ExchangePaths& paths = folder.paths;
            ScriptedSystemCalls calls(pair.keys);
            refuseAll(calls, refusals);
            calls.plan(n, fault == Fault::Fail       ? ScriptedSystemCalls::Fault::Fail
                          : fault == Fault::Short    ? ScriptedSystemCalls::Fault::Short
                                                     : ScriptedSystemCalls::Fault::DiskFull);
            std::vector<std::string> leftOpen;
            const int status = runOnRealLayer(calls, paths, &leftOpen);
            // Messages name this run's folder, whose name is as long as the clean run's.
            std::string cleanOutput = clean.output();
            ASSERT_EQ(folder.folder.path.size(), cleanFolder.folder.path.size());
            for (std::size_t at; (at = cleanOutput.find(cleanFolder.folder.path)) != std::string::npos;) {
                cleanOutput.replace(at, cleanFolder.folder.path.size(), folder.folder.path);
            }
            std::string checkedName = call.name == "fstat" ? clean.calls()[n - 2].file : call.file;
            checkedName.replace(0, cleanFolder.folder.path.size(), folder.folder.path);
            checkOutput(expectedOutcome(steps[n - 1], fault, true, call.name == "pread", paths, checkedName),
                        calls.output(), cleanOutput, call.printedBefore, status);
            checkFiles(pair, folder.files(), paths, status, calls.output());
            const std::string lockedFolder = paths.server.substr(0, paths.server.rfind('/') + 1);
            for (const std::string& file : leftOpen) {
                EXPECT_TRUE(file == lockedFolder || file == lockedFolder + "SERVER$$.LCK") << "only the locks stay open";
            }
        }
    }
}

TEST(FailurePoints, OnTheRealLayerEachFaultEndsInItsStepsMessage) {
    const std::vector<std::pair<const char*, Refusals>> fileSystems = {
        {"links and no-replace renames", {}},
        {"no hard links: the backup is a copy", {{"link", EPERM}}},
        {"no no-replace rename: a link and an unlink", {{"renameNoReplace", EINVAL}}},
        {"neither: a copy, and each name checked before its rename", {{"link", ENOSYS}, {"renameNoReplace", EINVAL}}},
        {"no copy between files inside the system: read and write", {{"copyFileRange", EXDEV}}},
    };
    for (const Chain chain : {Chain::Forward, Chain::Backward}) {
        SCOPED_TRACE(chainName(chain));
        const Pair pair(chain);
        for (const auto& [name, refusals] : fileSystems) {
            SCOPED_TRACE(name);
            checkEveryFaultOnTheRealLayer(pair, refusals);
        }
    }
}

#endif  // _WIN32

}  // namespace
}  // namespace kedro::testing

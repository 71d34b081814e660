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

// The names checked for the backup: its own and the numbered ones.
bool isBackupName(const std::string& file, const ExchangePaths& p) {
    const std::string target = systemPath(p.target);
    if (file == target.substr(0, target.size() - 3) + "BAK") return true;  // the backup's copy
    const std::string backup = systemPath(p.backup);
    return file.size() == backup.size() && file.compare(0, file.size() - 1, backup, 0, backup.size() - 1) == 0;
}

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

// The step of each operation of a clean run, told by what the run has printed and by the
// file and kind of the operation; nothing here counts operations.
std::vector<Step> memorySteps(const MemoryPlatform& clean, const ExchangePaths& p, const Pair& pair) {
    const auto& names = clean.operations();
    const auto& files = clean.operationFiles();
    const auto& positions = clean.operationPositions();
    // Before the first write of the new file, a chain walked ahead of the copy reads the
    // inputs at its nodes; the copy reads each part from its start.
    std::size_t firstTargetWrite = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (files[i] == systemPath(p.target) && (names[i] == "write" || names[i] == "copyRange")) {
            firstTargetWrite = i;
            break;
        }
    }
    const auto readsAPart = [&](std::size_t i) {
        // A seek is told by the read that follows it, which begins where the seek went.
        const std::size_t read = names[i] == "seek" && i + 1 < names.size() ? i + 1 : i;
        const std::int64_t start = files[read] == systemPath(p.loader) ? 0 : pair.server.osImageOffset;
        return positions[read] == start;
    };
    std::vector<Step> steps;
    int targetPositions = 0;
    bool comparing = false;  // the new file read against the server file, before its attributes
    bool targetFlushed = false;  // from here on the old file is kept, then the new one installed
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const std::string& file = files[i];
        const std::string printed = clean.output().substr(0, clean.outputBeforeOperations()[i]);
        const bool shown = printed.find("Server File:") != std::string::npos;
        const bool installing = printed.find("Installing") != std::string::npos;
        const bool input = file == systemPath(p.loader) || file == systemPath(p.server);
        Step step = Step::Unchecked;
        if (name == "lockFolder") {
            step = Step::Lock;
        } else if (name == "close") {
            step = Step::Unchecked;
        } else if (!shown) {
            const bool loader = file == systemPath(p.loader);
            if (name == "openRead") step = loader ? Step::OpenLoader : Step::OpenServer;
            if (name == "length") step = loader ? Step::LoaderLength : Step::ServerLength;
            if (name == "read" || name == "seek") step = loader ? Step::ReadLoader : Step::ReadServer;
        } else if (!installing && input && (name == "read" || name == "seek")) {
            step = Step::CheckChain;
        } else if (!installing) {
            step = isBackupName(file, p) ? Step::CheckBackup : Step::CreateTarget;
        } else if (targetFlushed) {
            // Keeping the old file takes every operation, a copy of it included, up to the
            // step that gives the new file the server's name.
            step = name == "replace" || (name == "rename" && file == systemPath(p.target)) ? Step::Install
                   : name == "flushDirectory"                                              ? Step::FlushFolder
                                                                                          : Step::KeepBackup;
        } else if (name == "copyPermissions") {
            step = Step::SetAttributes;
            comparing = false;
        } else if (comparing) {
            step = Step::Unchecked;  // a file that cannot be compared is not the same
        } else if (name == "flush") {
            step = Step::FlushTarget;
            targetFlushed = true;
        } else if (input && i < firstTargetWrite && !readsAPart(i)) {
            step = Step::ReadLink;
        } else if (file == systemPath(p.loader)) {
            step = Step::CopyLoader;
        } else if (file == systemPath(p.server)) {
            step = Step::CopyServer;
        } else if (targetPositions < 2) {  // each part's copy ends by taking the target's position
            step = targetPositions == 0 ? Step::CopyLoader : Step::CopyServer;
            if (name == "position") ++targetPositions;
            // The links moved on the way; the comparison follows.
            if (targetPositions == 2) comparing = true;
        }
        steps.push_back(step);
    }
    return steps;
}

void checkEveryFaultInMemory(const Pair& pair, bool hardLinks) {
    MemoryPlatform clean;
    ASSERT_EQ(runInMemory(pair, clean, hardLinks), 0);
    const std::vector<Step> steps = memorySteps(clean, kMemoryPaths, pair);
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

std::vector<Step> realSteps(const ScriptedSystemCalls& clean, const ExchangePaths& p, const Pair& pair) {
    const std::string folder = p.server.substr(0, p.server.rfind('/') + 1);
    const auto loaderLength = static_cast<long long>(pair.loaderBytes.size());
    const auto tailStart = static_cast<long long>(pair.server.osImageOffset);
    std::vector<Step> steps;
    bool lockTaken = false;
    bool identityChecked = false;
    bool targetWritten = false;
    bool walkingAhead = false;
    std::map<std::string, long long> lastRead;  // where each input was last read
    bool comparing = false;  // the new file read against the server file, before its attributes
    bool targetFlushed = false;  // from here on the old file is kept, then the new one installed
    const auto& calls = clean.calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const SystemCall& call = calls[i];
        const std::string printed = clean.output().substr(0, call.printedBefore);
        const bool shown = printed.find("Server File:") != std::string::npos;
        const bool installing = printed.find("Installing") != std::string::npos;
        const bool loader = call.file == p.loader;
        // The check that an open file is a plain file belongs to the open.
        const bool afterItsOpen = i > 0 && calls[i - 1].name == "open" && calls[i - 1].file == call.file;
        Step step = Step::Unchecked;
        if (call.file == folder + "SERVER$$.LCK") {
            // Its open, its look and its lock; a second look tries again, and its removal at
            // the end is no failure.
            if (call.name == "open" || call.name == "fstat" || call.name == "flock") step = Step::Lock;
        } else if (call.name == "close" || call.name == "fcntl") {
            step = Step::Unchecked;  // a file opened without waiting reads on as one that waits
        } else if (!shown) {
            if (call.name == "open" && call.file == folder) {
                lockTaken = true;
            } else if (call.name == "flock") {
                step = Step::Unchecked;
            } else if (call.name == "open" || (call.name == "fstat" && afterItsOpen)) {
                step = loader ? Step::OpenLoader : Step::OpenServer;
            } else if (lockTaken && !identityChecked && (call.name == "stat" || call.name == "fstat")) {
                identityChecked = call.name == "fstat";  // the server file is still the one opened
            } else if (call.name == "fstat") {
                step = loader ? Step::LoaderLength : Step::ServerLength;
            } else if (call.name == "pread") {
                step = loader ? Step::ReadLoader : Step::ReadServer;
            }
        } else if (!installing && call.name == "pread" && (loader || call.file == p.server)) {
            step = Step::CheckChain;
            lastRead[call.file] = std::max(lastRead[call.file], call.at);
        } else if (!installing) {
            // A folder that cannot tell its longest name tells nothing; the creation will.
            // The identity check of a name reads the open file's identity after the name's.
            const bool checksBackup = isBackupName(call.file, p) || (call.name == "fstat" && calls[i - 1].name == "stat" &&
                                                                     isBackupName(calls[i - 1].file, p));
            // A look at the server file's flags that cannot be had tells nothing, as the
            // longest name does not.
            const bool looksAtServer = call.file == p.server && (call.name == "open" || call.name == "close");
            // So does a look at who may remove a name (a name's owner, then its folder's).
            const bool looksAtOwners = (call.name == "stat" && call.file == folder) ||
                                       (call.name == "lstat" && i + 1 < calls.size() && calls[i + 1].name == "stat" &&
                                        calls[i + 1].file == folder);
            step = call.name == "pathconf" || looksAtServer || looksAtOwners ? Step::Unchecked
                   : checksBackup                          ? Step::CheckBackup
                                                           : Step::CreateTarget;
        } else if (targetFlushed) {
            // Keeping the old file takes every call, a copy of it and a checked rename
            // included, up to the rename that gives the new file the server's name.
            if (call.name == "open" || call.name == "fsync") {
                step = call.file == folder ? Step::FlushFolder : Step::KeepBackup;
            } else if (call.name != "close") {
                step = call.name == "rename" && call.file == p.target ? Step::Install : Step::KeepBackup;
            }
        } else if (call.name == "fchown" || call.name == "fchmod" || call.name == "copyExtendedAttributes" ||
                   (call.name == "fstat" && i + 1 < calls.size() && calls[i + 1].name == "fchown")) {
            step = Step::SetAttributes;
            comparing = false;
        } else if (call.name == "fstat" && targetWritten) {
            comparing = true;  // a file that cannot be compared is not the same
        } else if (comparing) {
            step = Step::Unchecked;
        } else if (call.name == "pread") {
            // The copy reads on through the inputs, until a chain that turns back is walked
            // ahead of it: reads behind the furthest read so far (the check before the copy
            // read the chain's nodes, which the copy may find still read ahead), at its nodes.
            // The copy then begins again, from a part's start, and reads forward.
            const bool partStart = call.at == (loader ? 0 : tailStart);
            if (partStart && walkingAhead) lastRead.clear();
            if (partStart) walkingAhead = false;
            // A chain that runs forward is walked in the copy's own buffers, never ahead.
            const bool turnsBack = pair.chain != Chain::Forward;
            if (turnsBack && !partStart && lastRead.count(call.file) && call.at < lastRead[call.file]) walkingAhead = true;
            lastRead[call.file] = std::max(lastRead[call.file], call.at);
            step = walkingAhead ? Step::ReadLink : loader ? Step::CopyLoader : Step::CopyServer;
        } else if (call.name == "pwrite" || call.name == "copyFileRange") {
            step = call.at < loaderLength ? Step::CopyLoader : Step::CopyServer;
            targetWritten = true;
        } else if (call.name == "fsync") {
            step = Step::FlushTarget;
            targetFlushed = true;
        }
        steps.push_back(step);
    }
    return steps;
}

void checkEveryFaultOnTheRealLayer(const Pair& pair, const Refusals& refusals) {
    RealFolder cleanFolder(pair);
    ScriptedSystemCalls clean(pair.keys);
    refuseAll(clean, refusals);
    ASSERT_EQ(runOnRealLayer(clean, cleanFolder.paths), 0);
    const std::vector<Step> steps = realSteps(clean, cleanFolder.paths, pair);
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

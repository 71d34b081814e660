// The helper programs a run starts on an image in a format QEMU writes, qemu-img for the
// check and qemu-nbd behind the block device: a run stopped dead before or after each
// system call of finding and starting them, and of waiting for qemu-nbd at the end, leaves
// none of them alive and nothing holding the image open; a qemu-nbd that cannot serve is
// ended whatever call of ending it fails.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cli/run_sequence.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/loaded_library.h"
#include "platform/linux/nbd_block_device.h"
#include "platform/linux/nbd_library.h"
#include "support/exchange_image.h"
#include "support/qemu_images.h"
#include "support/scripted_system_calls.h"
#include "support/banner.h"
#include "support/loop_points.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

const std::string kIoError = "Input/output error\n";

// The processes, other than this one, with a descriptor of the file at `path`.
std::set<int> holdersOf(const std::string& path) {
    struct stat image {};
    if (::stat(path.c_str(), &image) != 0) return {};
    std::set<int> holders;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
            struct stat info {};
            if (::stat(fd.path().c_str(), &info) == 0 && info.st_dev == image.st_dev && info.st_ino == image.st_ino) {
                holders.insert(std::stoi(pid));
            }
        }
    }
    return holders;
}

// The children of this process, by /proc's parent field.
std::set<int> childrenOfThisProcess() {
    std::set<int> children;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(process.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "PID (COMM) STATE PPID ...": the name may hold spaces, not the closing parenthesis last.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == ::getpid()) {
            children.insert(std::stoi(pid));
        }
    }
    return children;
}

struct Stop {
    bool killed = false;         // the run ended by SIGKILL, as planned
    std::set<int> survivors;  // its descendants still alive 10 seconds later
    std::set<int> holders;    // the processes that then had the image open
};

std::set<int> numbersIn(const std::string& text) {
    std::set<int> numbers;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t space = text.find(' ', at);
        numbers.insert(std::stoi(text.substr(at, space - at)));
        at = space + 1;
    }
    return numbers;
}

// The run made in a child stopped as `plan` says. Every descendant it leaves is taken in
// by a process between (a subreaper), which waits for them all to end, tells which have
// not within 10 seconds and which processes then hold the image open, and then ends those.
Stop stoppedRun(const ExchangeImage& scene, std::size_t n, Fault when) {
    int report[2];
    EXPECT_EQ(::pipe(report), 0);
    const pid_t machine = ::fork();
    if (machine == 0) {
        ::close(report[0]);
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t run = ::fork();
        if (run == 0) {
            ScriptedSystemCalls calls;
            calls.plan(n, when);
            scene.run(calls);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(run, &status, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            const pid_t gone = ::waitpid(-1, nullptr, WNOHANG);
            if (gone < 0 && errno == ECHILD) break;
            if (gone == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::string found;
        const std::set<int> survivors = childrenOfThisProcess();
        for (const int child : survivors) found += std::to_string(child) + " ";
        found += "/";
        for (const int holder : holdersOf(scene.image.path)) found += std::to_string(holder) + " ";
        for (const int child : survivors) ::kill(child, SIGKILL);
        (void)!::write(report[1], found.data(), found.size());
        ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(machine, &status, 0);
    Stop stop;
    stop.killed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::size_t slash = text.find('/');
    stop.survivors = numbersIn(text.substr(0, slash));
    stop.holders = numbersIn(text.substr(slash + 1));
    return stop;
}

// The calls of a clean run that start a helper: from the first pipe (qemu-img's output)
// to the descriptors closed after qemu-nbd's fork, and each wait for a helper.
std::vector<std::size_t> helperSteps(const std::vector<SystemCall>& calls) {
    std::size_t first = 0, lastFork = 0;
    for (std::size_t n = 1; n <= calls.size(); ++n) {
        if (calls[n - 1].name == "pipe" && first == 0) first = n;
        if (calls[n - 1].name == "fork") lastFork = n;
    }
    std::vector<std::size_t> steps;
    if (first == 0 || lastFork == 0) return steps;
    for (std::size_t n = first; n <= lastFork + 2; ++n) steps.push_back(n);
    for (std::size_t n = lastFork + 3; n <= calls.size(); ++n) {
        if (calls[n - 1].name == "waitpid") steps.push_back(n);
    }
    return steps;
}

// The scene's disk as a qcow2 image, served by qemu-nbd: the image as it was made, and the
// journal's name beside it.
struct Qcow2Scene {
    ExchangeImage scene;
    std::string qcow2 = scene.folder / "disk.qcow2";
    std::string pristine;
    std::string journal;
    Qcow2Scene() {
        mustRunTool(scene.folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", scene.image.path, qcow2});
        scene.image.path = qcow2;
        pristine = readWholeFile(qcow2);
        journal = std::filesystem::canonical(qcow2).string() + "-journal";
    }
    void reset() const {
        std::ofstream(qcow2, std::ios::binary | std::ios::trunc) << pristine;
        std::filesystem::remove(journal);
    }
};

TEST(QemuHelpers, StoppedDeadAtEachStepOfStartingThemNoneOutlivesTheRun) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    Qcow2Scene made;
    ExchangeImage& scene = made.scene;
    const auto reset = [&] { made.reset(); };

    ScriptedSystemCalls logged;
    const RunOutcome clean = scene.run(logged);
    ASSERT_EQ(clean.status, 0) << clean.output;
    const std::vector<SystemCall>& calls = logged.calls();
    const std::vector<std::size_t> steps = helperSteps(calls);
    std::set<std::string> names;
    for (const std::size_t n : steps) names.insert(calls[n - 1].name);
    EXPECT_EQ(names, (std::set<std::string>{"access", "bind", "close", "connect", "fork", "listen", "makeTemporaryFolder",
                                            "open", "pipe", "removeTree", "socket", "waitpid"}));
    std::printf("%zu steps of starting and waiting for the helpers, each stopped before and after\n", steps.size());
    for (const std::size_t n : steps) {
        for (const Fault when : {Fault::StopBefore, Fault::StopAfter}) {
            SCOPED_TRACE(std::string(when == Fault::StopBefore ? "before" : "after") + " system call " + std::to_string(n) +
                         " (" + calls[n - 1].name + " " + calls[n - 1].file + ")");
            countPoint("qemu_helpers/stops");
            reset();
            const Stop stop = stoppedRun(scene, n, when);
            EXPECT_TRUE(stop.killed);
            EXPECT_TRUE(stop.survivors.empty()) << "processes left: " << stop.survivors.size();
            EXPECT_TRUE(stop.holders.empty()) << "the image is still open in " << stop.holders.size() << " processes";
        }
    }
}

// Whether every child of this process has ended within 10 seconds; each is reaped, a
// helper whose wait failed among them.
bool childrenEndSoon() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (childrenOfThisProcess().empty()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Each call of finding the helpers on the PATH, of starting them, and of waiting for them
// fails in turn: a call the run needs ends it with the image's opening error and the image
// as it was; a close or the
// socket folder's removal that fails, and the last wait for qemu-nbd, leave the exchange
// whole. Either way no helper is left running.
TEST(QemuHelpers, EachSystemCallOfStartingThemFailsInTurn) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    Qcow2Scene made;
    ExchangeImage& scene = made.scene;
    const std::string& qcow2 = made.qcow2;
    const std::string& pristine = made.pristine;
    const std::string& journal = made.journal;
    ScriptedSystemCalls logged;
    ASSERT_EQ(scene.run(logged).status, 0);
    const std::vector<SystemCall> calls = logged.calls();
    const std::vector<std::size_t> steps = helperSteps(calls);
    ASSERT_FALSE(steps.empty());
    const std::string refused = kBanner + "\a\n  Error opening disk image " + qcow2 + " : " + kIoError + "\n\n";
    std::size_t refusals = 0;
    for (const std::size_t n : steps) {
        const SystemCall& call = calls[n - 1];
        SCOPED_TRACE("system call " + std::to_string(n) + " fails (" + call.name + " " + call.file + ")");
        countPoint("qemu_helpers/faults");
        std::ofstream(qcow2, std::ios::binary | std::ios::trunc) << pristine;
        ScriptedSystemCalls failing;
        failing.plan(n, Fault::Fail);
        const RunOutcome outcome = scene.run(failing);
        EXPECT_TRUE(childrenEndSoon()) << "a helper was left running";
        const bool harmless = call.name == "close" || call.name == "removeTree" || n == steps.back();
        if (harmless) {
            EXPECT_EQ(outcome.status, 0) << outcome.output;
            DiskImage back = scene.image;
            back.path = scene.folder / "back.raw";
            convertToRaw(scene.folder, "qcow2", qcow2, back.path);
            EXPECT_TRUE(filesOf(back) == scene.after) << differences(scene.after, filesOf(back));
        } else {
            ++refusals;
            EXPECT_EQ(outcome.status, 1);
            EXPECT_EQ(outcome.output, refused);
            EXPECT_TRUE(readWholeFile(qcow2) == pristine) << "the image as it was";
        }
        EXPECT_FALSE(fileExists(journal));
        // A socket folder whose removal failed stays for a later run, as a staging folder does.
        if (call.name == "removeTree") std::filesystem::remove_all(call.file);
    }
    std::printf("%zu calls failed in turn, %zu of them refusing the run\n", steps.size(), refusals);
    EXPECT_GT(refusals, 10u);
}

// The descriptors this process has open.
std::size_t openDescriptorCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A qemu-nbd that cannot open its image ends the open with EIO, killed and waited for. A kill
// that fails still ends in the wait (qemu-nbd ends with its closed connection); a wait that
// fails leaves only an ended child to reap. Either way nothing is left running or open.
TEST(QemuHelpers, AServerThatCannotServeIsEndedWhicheverCallOfEndingItFails) {
    std::string server;
    if (programOnPath(realSystemCalls(), "qemu-nbd", server) != 0 || !nbdLoad().loaded()) {
        GTEST_SKIP() << "qemu-nbd and libnbd are needed";
    }
    TempFolder folder;
    const std::string image = folder / "not-a.qcow2";
    std::string pattern(64 * 1024, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(image, std::ios::binary) << pattern;
    struct Case {
        const char* refused;  // the call that fails every time, with `error`
        int error;
        bool waited;  // whether the child is gone, reaped, when the open returns
    };
    const Case cases[] = {{"", 0, true}, {"kill", EPERM, true}, {"waitpid", ECHILD, false}};
    ASSERT_TRUE(childrenEndSoon()) << "children of earlier tests";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("refused: ") + c.refused);
        const std::size_t descriptors = openDescriptorCount();
        ScriptedSystemCalls calls;
        if (*c.refused) calls.refuse(c.refused, c.error);
        std::unique_ptr<NbdBlockDevice> device;
        EXPECT_EQ(NbdBlockDevice::open(calls, server, image, "qcow2", true, device), EIO);
        EXPECT_EQ(device, nullptr);
        EXPECT_EQ(childrenOfThisProcess().empty(), c.waited);
        EXPECT_TRUE(childrenEndSoon()) << "a helper was left running";
        EXPECT_EQ(openDescriptorCount(), descriptors);
        std::set<std::string> made;
        for (const SystemCall& call : calls.calls()) made.insert(call.name);
        EXPECT_EQ(made.count("kill"), 1u);
        EXPECT_EQ(made.count("waitpid"), 1u);
        EXPECT_EQ(readWholeFile(image), pattern);
    }
}

}  // namespace
}  // namespace kedro::testing

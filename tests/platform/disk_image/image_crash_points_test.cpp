// Whole runs of an exchange on a raw disk image stopped dead: before and after each system
// call of the commit, before and after each mtools step and at seeded random moments while
// one runs, and before and after each system call of the recovery a later run makes. Once
// the next run's recovery has put it back, every volume is clean and every file is as it was,
// or the exchange stands whole; from the old image a run then completes it. A termination
// signal that comes during the commit or the recovery waits until it has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "support/exchange_image.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

// mtools as a run starts it, the process stopped dead before one call, while it runs (a
// delay after its start, or as it returns when it ends first) or after it. With a log, the
// system calls made when each call returned are noted.
struct StoppingMtools final : MtoolsRunner {
    enum class When { Never, Before, During, After };
    std::size_t stopAt = 0;  // the call, from 1
    When when = When::Never;
    unsigned delayMicroseconds = 0;
    const ScriptedSystemCalls* log = nullptr;
    std::size_t count = 0;
    std::size_t systemCallsAtLastEnd = 0;

    MtoolsResult run(const std::string& program, const std::vector<std::string>& arguments) override {
        const bool stopping = ++count == stopAt;
        if (stopping && when == When::Before) ::kill(::getpid(), SIGKILL);
        std::thread stopper;
        if (stopping && when == When::During) {
            stopper = std::thread([delay = delayMicroseconds] {
                std::this_thread::sleep_for(std::chrono::microseconds(delay));
                ::kill(::getpid(), SIGKILL);
            });
        }
        MtoolsResult result = MtoolsRunner::run(program, arguments);
        if (stopper.joinable()) stopper.join();
        if (stopping && when == When::After) ::kill(::getpid(), SIGKILL);
        if (log) systemCallsAtLastEnd = log->calls().size();
        return result;
    }
};

// A run from the image as it now is, with every system call of the image platform logged.
struct LoggedRun {
    RunOutcome outcome;
    std::vector<SystemCall> calls;
    std::size_t mtoolsCalls = 0;
    std::size_t commitStart = 0;  // the first system call after the last mtools step, from 1
};

LoggedRun loggedRun(const ExchangeImage& scene) {
    ScriptedSystemCalls calls;
    StoppingMtools mtools;
    mtools.log = &calls;
    LoggedRun run;
    run.outcome = scene.run(calls, mtools);
    run.calls = calls.calls();
    run.mtoolsCalls = mtools.count;
    run.commitStart = mtools.systemCallsAtLastEnd + 1;
    return run;
}

// The run made in a child that `plan` sets up to be stopped: whether it was stopped dead.
// As when the machine stops, an mtools program it had started ends with it (one that had
// not yet started mtools would hold the image's lock until it did): a process between
// takes in what the run leaves behind, ends it and waits for it.
bool stoppedDead(const ExchangeImage& scene, const std::function<void(ScriptedSystemCalls&, StoppingMtools&)>& plan) {
    const pid_t machine = ::fork();
    if (machine == 0) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t run = ::fork();
        if (run == 0) {
            ::setpgid(0, 0);
            ScriptedSystemCalls calls;
            StoppingMtools mtools;
            plan(calls, mtools);
            scene.run(calls, mtools);
            ::_exit(0);
        }
        ::setpgid(run, run);
        int status = 0;
        ::waitpid(run, &status, 0);
        ::kill(-run, SIGKILL);
        while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        ::_exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 1);
    }
    int status = 0;
    ::waitpid(machine, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Counts {
    std::size_t old = 0, fresh = 0;
    void print(const char* what) const {
        std::printf("%s: %zu stops, the old image after %zu, the new one after %zu\n", what, old + fresh, old, fresh);
    }
};

// What a stop left, put back by the next run's recovery, is the old image or the new one;
// from the old one a run completes the exchange.
void checkStop(const ExchangeImage& scene, Counts& counts) {
    if (scene.isOldOrNew()) {
        ++counts.fresh;
        return;
    }
    ++counts.old;
    const RunOutcome outcome = scene.run();
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const ImageFiles now = filesOf(scene.image);
    EXPECT_TRUE(now == scene.after) << "the second run:" << differences(scene.after, now);
    EXPECT_TRUE(volumeIsClean(scene.image, scene.image.volumes[0]));
}

std::string stopName(Fault when, std::size_t n, const SystemCall& call) {
    return std::string(when == Fault::StopBefore ? "before" : "after") + " system call " + std::to_string(n) + " (" +
           call.name + " " + call.file + ")";
}

TEST(ImageCrashPoints, StoppedDeadAtEachSystemCallOfTheCommitTheImageIsTheOldOneOrTheNewOne) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    scene.reset();
    Counts counts;
    for (std::size_t n = clean.commitStart; n <= clean.calls.size(); ++n) {
        for (const Fault when : {Fault::StopBefore, Fault::StopAfter}) {
            SCOPED_TRACE(stopName(when, n, clean.calls[n - 1]));
            scene.reset();
            ASSERT_TRUE(stoppedDead(scene, [&](ScriptedSystemCalls& calls, StoppingMtools&) { calls.plan(n, when); }));
            checkStop(scene, counts);
        }
    }
    counts.print("the commit");
    EXPECT_GT(counts.old, 0u);
    EXPECT_GT(counts.fresh, 0u);
}

TEST(ImageCrashPoints, StoppedDeadAroundAndDuringTheMtoolsStepsTheImageIsTheOldOne) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    struct Stop {
        std::size_t at;
        StoppingMtools::When when;
        unsigned delay;
    };
    std::vector<Stop> stops;
    for (std::size_t n = 1; n <= clean.mtoolsCalls; ++n) {
        stops.push_back({n, StoppingMtools::When::Before, 0});
        stops.push_back({n, StoppingMtools::When::After, 0});
    }
    const std::size_t fixed = stops.size();
    std::mt19937 random(20);
    std::uniform_int_distribution<std::size_t> call(1, clean.mtoolsCalls);
    std::uniform_int_distribution<unsigned> delay(0, 4000);
    for (int i = 0; i < 12; ++i) stops.push_back({call(random), StoppingMtools::When::During, delay(random)});
    Counts counts;
    for (const Stop& stop : stops) {
        SCOPED_TRACE("mtools call " + std::to_string(stop.at) + ", " + std::to_string(stop.delay) + " us");
        scene.reset();
        ASSERT_TRUE(stoppedDead(scene, [&](ScriptedSystemCalls&, StoppingMtools& mtools) {
            mtools.stopAt = stop.at;
            mtools.when = stop.when;
            mtools.delayMicroseconds = stop.delay;
        }));
        checkStop(scene, counts);
    }
    std::printf("the mtools steps: %zu stops before or after a call, %zu at random moments\n", fixed, stops.size() - fixed);
    counts.print("the mtools steps");
    EXPECT_EQ(counts.fresh, 0u) << "the image is written by the commit alone";
}

// A run stopped half way through the commit's image writes leaves a journal; the run after
// it is stopped before and after each system call of its recovery.
TEST(ImageCrashPoints, StoppedDeadAtEachSystemCallOfTheRecoveryTheNextRunPutsTheImageBack) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    std::vector<std::size_t> imageWrites;
    for (std::size_t n = clean.commitStart; n <= clean.calls.size(); ++n) {
        if (clean.calls[n - 1].name == "pwrite" && clean.calls[n - 1].file == scene.image.path) imageWrites.push_back(n);
    }
    ASSERT_GE(imageWrites.size(), 2u);
    scene.reset();
    ASSERT_TRUE(stoppedDead(scene, [&](ScriptedSystemCalls& calls, StoppingMtools&) {
        calls.plan(imageWrites[imageWrites.size() / 2 - 1], Fault::StopAfter);
    }));
    ASSERT_TRUE(fileExists(scene.journal));
    const std::string interruptedImage = readWholeFile(scene.image.path);
    const std::string journal = readWholeFile(scene.journal);
    ASSERT_NE(interruptedImage, scene.pristine);
    const auto interrupt = [&] {
        scene.overwrite(interruptedImage);
        std::filesystem::remove(scene.journal);
        samples::writeFile(scene.journal, Bytes(journal.begin(), journal.end()));
    };
    interrupt();
    const LoggedRun recovering = loggedRun(scene);
    ASSERT_EQ(recovering.outcome.status, 0) << recovering.outcome.output;
    // The recovery ends with the journal's folder flushed after its removal.
    std::size_t end = 1;
    while (!(recovering.calls[end - 1].name == "unlink" && recovering.calls[end - 1].file == scene.journal)) ++end;
    const std::string folder = std::filesystem::path(scene.journal).parent_path().string();
    while (recovering.calls[end].file == folder) ++end;
    Counts counts;
    for (std::size_t n = 1; n <= end; ++n) {
        for (const Fault when : {Fault::StopBefore, Fault::StopAfter}) {
            SCOPED_TRACE(stopName(when, n, recovering.calls[n - 1]));
            interrupt();
            ASSERT_TRUE(stoppedDead(scene, [&](ScriptedSystemCalls& calls, StoppingMtools&) { calls.plan(n, when); }));
            checkStop(scene, counts);
        }
    }
    counts.print("the recovery");
    EXPECT_EQ(counts.fresh, 0u) << "a recovery puts back the old image";
}

// The run in a child whose image platform sends it SIGTERM just before its first write
// into the image: the child's status.
int terminatedAtTheFirstImageWrite(const ExchangeImage& scene) {
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedSystemCalls calls;
        bool sent = false;
        calls.watch([&](const SystemCall& call) {
            if (sent || call.name != "pwrite" || call.file != scene.image.path) return;
            sent = true;
            ::kill(::getpid(), SIGTERM);
        });
        MtoolsRunner mtools;
        scene.run(calls, mtools);
        ::_exit(sent ? 0 : 100);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(ImageSignals, ATerminationDuringTheCommitWaitsUntilTheExchangeStandsWhole) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const int status = terminatedAtTheFirstImageWrite(scene);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fileExists(scene.journal));
    const ImageFiles now = filesOf(scene.image);
    EXPECT_TRUE(now == scene.after) << differences(scene.after, now);
    EXPECT_TRUE(volumeIsClean(scene.image, scene.image.volumes[0]));
}

TEST(ImageSignals, ATerminationDuringTheRecoveryWaitsUntilTheImageIsPutBack) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    // Stopped dead after its first write into the image, a run leaves a journal.
    const LoggedRun clean = loggedRun(scene);
    std::size_t firstWrite = clean.commitStart;
    while (!(clean.calls[firstWrite - 1].name == "pwrite" && clean.calls[firstWrite - 1].file == scene.image.path)) {
        ++firstWrite;
    }
    scene.reset();
    ASSERT_TRUE(stoppedDead(scene, [&](ScriptedSystemCalls& calls, StoppingMtools&) {
        calls.plan(firstWrite, Fault::StopAfter);
    }));
    ASSERT_TRUE(fileExists(scene.journal));
    const int status = terminatedAtTheFirstImageWrite(scene);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fileExists(scene.journal));
    const ImageFiles now = filesOf(scene.image);
    EXPECT_TRUE(now == scene.before) << differences(scene.before, now);
    EXPECT_TRUE(volumeIsClean(scene.image, scene.image.volumes[0]));
}

}  // namespace
}  // namespace kedro::testing

// Whole runs of an exchange on a raw disk image in which one system call of the commit, or
// of the recovery a later run makes, fails: each journal write, each read of what the
// working copy changed, each image write, flush and read-back, and the journal's removal.
// Each run ends with its own message and status; the image is then the old one, or, where
// only the journal's removal failed, the new one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/exchange_fixture.h"
#include "support/exchange_image.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

const std::string kIoError = "Input/output error\n";

// mtools as a run starts it, with the system calls made when each call returned noted.
struct NotedMtools final : MtoolsRunner {
    const ScriptedSystemCalls* log = nullptr;
    std::size_t systemCallsAtLastEnd = 0;
    MtoolsResult run(const std::string& program, const std::vector<std::string>& arguments) override {
        MtoolsResult result = MtoolsRunner::run(program, arguments);
        systemCallsAtLastEnd = log->calls().size();
        return result;
    }
};

struct LoggedRun {
    RunOutcome outcome;
    std::vector<SystemCall> calls;
    std::size_t afterMtools = 0;  // the first system call after the last mtools step, from 1
    // The number (from 1) of the first call named `name` on `file` from `from` on; 0 when none.
    std::size_t find(const std::string& name, const std::string& file, std::size_t from = 1) const {
        for (std::size_t n = from; n <= calls.size(); ++n) {
            if (calls[n - 1].name == name && calls[n - 1].file == file) return n;
        }
        return 0;
    }
    // The last of the folder flush's calls that follow call `n`.
    std::size_t folderFlushAfter(std::size_t n, const std::string& folder) const {
        while (n < calls.size() && calls[n].file == folder) ++n;
        return n;
    }
};

LoggedRun loggedRun(const ExchangeImage& scene, ScriptedSystemCalls& calls) {
    NotedMtools mtools;
    mtools.log = &calls;
    LoggedRun run;
    run.outcome = scene.run(calls, mtools);
    run.calls = calls.calls();
    run.afterMtools = mtools.systemCallsAtLastEnd + 1;
    return run;
}

LoggedRun loggedRun(const ExchangeImage& scene) {
    ScriptedSystemCalls calls;
    return loggedRun(scene, calls);
}

std::string folderOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

std::string succeeded(const ExchangeImage& scene) {
    return scene.runStart() +
           "\n\n  The new Loader file LOADER.EXE has been successfully installed.\n  The original Server file has been "
           "renamed to SERVER.OLD.\n  The earlier backup has been renamed to SERVER.OL1.\n\n";
}

// What each call of the commit is there for, as a failure of it ends the run.
enum class Step { Changes, Journal, Image, Removal, FolderFlush };

// The commit's calls in a clean run: first those that read what the working copy changed,
// then the originals read from the image right before the journal is made, the journal
// written and its folder flushed, the ranges written (each read from the working copy) and
// the image flushed and read back, the journal removed and its folder flushed.
std::vector<Step> commitSteps(const LoggedRun& clean, const ExchangeImage& scene) {
    const std::size_t journalOpen = clean.find("open", scene.journal, clean.afterMtools);
    const std::size_t removal = clean.find("unlink", scene.journal, journalOpen);
    const std::size_t journalDone = clean.folderFlushAfter(journalOpen + 3, folderOf(scene.journal));
    std::size_t originals = journalOpen;
    while (clean.calls[originals - 2].file == scene.image.path) --originals;
    std::vector<Step> steps;
    for (std::size_t n = clean.afterMtools; n <= clean.folderFlushAfter(removal, folderOf(scene.journal)); ++n) {
        if (n < originals) steps.push_back(Step::Changes);
        else if (n <= journalDone) steps.push_back(Step::Journal);
        else if (n < removal) steps.push_back(Step::Image);
        else steps.push_back(n == removal ? Step::Removal : Step::FolderFlush);
    }
    return steps;
}

TEST(ImageFailurePoints, EachSystemCallOfTheCommitFailsInTurnWithItsMessage) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    ASSERT_EQ(clean.outcome.output, succeeded(scene));
    const std::vector<Step> steps = commitSteps(clean, scene);
    const std::string putBack = "\a\n  Error writing disk image " + scene.image.path + " : " + kIoError +
                                "  The disk image has been put back as it was; nothing was changed.\n\n";
    struct Expected {
        int status;
        std::string output;
        bool journalLeft;  // made void
        bool fresh;
    };
    const auto expected = [&](Step step) -> Expected {
        switch (step) {
            case Step::Changes:
            case Step::Image: return {1, scene.runStart() + putBack, false, false};
            case Step::Journal:
                return {1, scene.runStart() + "\a\n  Error writing journal file " + scene.journal + " : " + kIoError + "\n",
                        false, false};
            case Step::Removal:
                return {0, succeeded(scene) + "  WARNING: Journal " + scene.journal + " could not be removed : " + kIoError,
                        true, true};
            case Step::FolderFlush:
                return {0, succeeded(scene) + "  WARNING: Folder of " + scene.journal + " could not be flushed : " + kIoError,
                        false, true};
        }
        return {};
    };
    std::size_t counted[5] = {};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const std::size_t n = clean.afterMtools + i;
        SCOPED_TRACE("system call " + std::to_string(n) + " fails (" + clean.calls[n - 1].name + " " +
                     clean.calls[n - 1].file + ")");
        scene.reset();
        ScriptedSystemCalls calls;
        calls.plan(n, Fault::Fail);
        const LoggedRun failed = loggedRun(scene, calls);
        const Expected want = expected(steps[i]);
        EXPECT_EQ(failed.outcome.status, want.status);
        EXPECT_EQ(failed.outcome.output, want.output);
        EXPECT_EQ(fileExists(scene.journal), want.journalLeft);
        EXPECT_EQ(scene.isOldOrNew(), want.fresh);
        ++counted[static_cast<int>(steps[i])];
    }
    for (const std::size_t count : counted) EXPECT_GT(count, 0u) << "every kind of call failed at least once";
}

// A journal left by a run stopped dead half way through the commit's image writes.
struct Interrupted {
    ExchangeImage scene;
    std::string image, journal;

    Interrupted() {
        const LoggedRun clean = loggedRun(scene);
        EXPECT_EQ(clean.outcome.status, 0) << clean.outcome.output;
        const std::size_t firstWrite = clean.find("pwrite", scene.image.path, clean.afterMtools);
        const std::size_t secondWrite = clean.find("pwrite", scene.image.path, firstWrite + 1);
        scene.reset();
        const pid_t child = ::fork();
        if (child == 0) {
            ScriptedSystemCalls calls;
            calls.plan(secondWrite, Fault::StopBefore);
            MtoolsRunner mtools;
            scene.run(calls, mtools);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        image = readWholeFile(scene.image.path);
        journal = readWholeFile(scene.journal);
        EXPECT_FALSE(journal.empty());
        EXPECT_NE(image, scene.pristine);
    }
    void restore() const {
        scene.overwrite(image);
        std::filesystem::remove(scene.journal);
        samples::writeFile(scene.journal, Bytes(journal.begin(), journal.end()));
    }
};

// Each call of the recovery fails in turn. A journal that cannot be looked at is taken for
// one, and the recovery goes on; a folder that cannot be written refuses; any other failure
// ends the run with the recovery's message, and the journal is kept until the image is put
// back whole. Either way the next run puts the image back.
TEST(ImageFailurePoints, EachSystemCallOfTheRecoveryFailsInTurnWithItsMessage) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Interrupted interrupted;
    const ExchangeImage& scene = interrupted.scene;
    interrupted.restore();
    const LoggedRun recovering = loggedRun(scene);
    const std::string putBackLine =
        "  The disk image " + scene.image.path + " was put back as it was before an interrupted exchange.\n";
    ASSERT_EQ(recovering.outcome.output.substr(0, bannerText().size() + putBackLine.size()), bannerText() + putBackLine);
    const std::size_t look = recovering.find("lstat", scene.journal);
    const std::size_t firstWrite = recovering.find("pwrite", scene.image.path, look);
    const std::size_t removal = recovering.find("unlink", scene.journal, look);
    const std::size_t end = recovering.folderFlushAfter(removal, folderOf(scene.journal));
    ASSERT_GT(look, 0u);
    ASSERT_EQ(recovering.calls[look].name, "access") << "the journal's folder is asked whether it can be written";
    ASSERT_GT(removal, firstWrite);
    const std::string failure = "\a\n  Error putting back disk image " + scene.image.path + " from journal " +
                                scene.journal + " : " + kIoError;
    for (std::size_t n = look; n <= end; ++n) {
        SCOPED_TRACE("system call " + std::to_string(n) + " fails (" + recovering.calls[n - 1].name + " " +
                     recovering.calls[n - 1].file + ")");
        interrupted.restore();
        ScriptedSystemCalls calls;
        calls.plan(n, Fault::Fail);
        const LoggedRun failed = loggedRun(scene, calls);
        if (n == look) {
            EXPECT_EQ(failed.outcome.status, 0) << failed.outcome.output;
            EXPECT_EQ(failed.outcome.output, recovering.outcome.output);
            EXPECT_TRUE(scene.isOldOrNew());
            continue;
        }
        EXPECT_EQ(failed.outcome.status, 1);
        if (n == look + 1) {
            EXPECT_EQ(failed.outcome.output, bannerText() + "\a\n  ERROR: Disk image " + scene.image.path +
                                                 " holds an interrupted exchange; run kedro on it with write access first!\n\n");
        } else {
            EXPECT_EQ(failed.outcome.output, bannerText() + failure + "\n");
        }
        if (n < firstWrite) {
            EXPECT_TRUE(readWholeFile(scene.image.path) == interrupted.image) << "the image unchanged";
        }
        if (n <= removal) {
            EXPECT_TRUE(readWholeFile(scene.journal) == interrupted.journal) << "the journal kept";
        } else {
            EXPECT_FALSE(fileExists(scene.journal));
        }
        EXPECT_FALSE(scene.isOldOrNew());
    }
}

}  // namespace
}  // namespace kedro::testing

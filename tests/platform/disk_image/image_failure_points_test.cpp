// Whole runs of an exchange on a disk image in which one system call fails: each call the run
// makes on the image (its opening and locks, the reads, the data written into free clusters,
// the journal's draft, rename and folder flush, the metadata written, the flushes, the read
// back and the journal's removal), and each call of the recovery a later run makes. The run
// ends with a message that tells the failure, or succeeds; the image is then the old one or
// the new one, put back by the failed commit at once or by the next run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/exchange_fixture.h"
#include "support/exchange_image.h"
#include "support/scripted_system_calls.h"
#include "support/banner.h"
#include "support/loop_points.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

const std::string kIoError = "Input/output error\n";

struct LoggedRun {
    RunOutcome outcome;
    std::vector<SystemCall> calls;
    // The number (from 1) of the first call named `name` on `file` from `from` on; 0 when none.
    std::size_t find(const std::string& name, const std::string& file, std::size_t from = 1) const {
        for (std::size_t n = from; n <= calls.size(); ++n) {
            if (calls[n - 1].name == name && calls[n - 1].file == file) return n;
        }
        return 0;
    }
};

LoggedRun loggedRun(const ExchangeImage& scene, ScriptedSystemCalls& calls) {
    LoggedRun run;
    run.outcome = scene.run(calls);
    run.calls = calls.calls();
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

// What each call of a clean run is there for, as a failure of it ends the run.
enum class Step { Before, Journal, Image, Removal, FolderFlush };
const char* const kStepNames[] = {"before the commit", "the journal", "the image under the journal",
                                  "the journal's removal", "the folder's flush"};

// The calls of a clean run: everything up to the journal's draft (the image opened, read and
// its new data written into free clusters), the journal written, renamed and its folder
// flushed, the image flushed, its metadata written, flushed and read back, the journal
// removed and its folder flushed; the image closed last.
std::vector<Step> stepsOf(const LoggedRun& clean, const ExchangeImage& scene) {
    const std::string draft = scene.journal + ".new";
    const std::size_t draftOpen = clean.find("open", draft);
    const std::size_t renamed = clean.find("renameNoReplace", draft, draftOpen);
    const std::size_t journalDone = clean.find("close", folderOf(scene.journal), renamed);
    const std::size_t removal = clean.find("unlink", scene.journal, journalDone);
    const std::size_t flushed = clean.find("close", folderOf(scene.journal), removal);
    EXPECT_TRUE(draftOpen > 0 && renamed > draftOpen && journalDone > renamed && removal > journalDone && flushed > removal);
    std::vector<Step> steps;
    for (std::size_t n = 1; n <= clean.calls.size(); ++n) {
        if (n < draftOpen) steps.push_back(Step::Before);
        else if (n <= journalDone) steps.push_back(Step::Journal);
        else if (n < removal) steps.push_back(Step::Image);
        else if (n == removal) steps.push_back(Step::Removal);
        else if (n <= flushed) steps.push_back(Step::FolderFlush);
        else steps.push_back(Step::Before);  // the image's close, which no longer matters
    }
    return steps;
}

// Every call but the many reads and data sector writes, and of each run of those the first,
// the last and every eighth.
bool sampled(const LoggedRun& run, std::size_t n, const Step step) {
    const auto bulk = [&](std::size_t at) {
        const std::string& name = run.calls[at - 1].name;
        return name == "pread" || (step == Step::Before && name == "pwrite");
    };
    const bool first = n == 1 || !bulk(n - 1), last = n == run.calls.size() || !bulk(n + 1);
    return !bulk(n) || first || last || n % 8 == 0;
}

// A run that failed before its commit leaves what it leaves in a host folder, as its message
// tells: the old files and the target file as far as it was written, or, where a rename
// failed, each of the names at its old or its new bytes, nothing lost. Put through the next
// run's opening, the image holds those, its volumes clean and no journal beside it.
void checkAsTold(const ExchangeImage& scene, const std::string& output) {
    const Opened opened = openForExchange(scene.image.path);
    EXPECT_TRUE(opened.ready) << opened.text;
    EXPECT_FALSE(fileExists(scene.journal));
    for (const Volume& volume : scene.image.volumes) EXPECT_TRUE(volumeIsClean(scene.image, volume));
    ImageFiles now = filesOf(scene.image);
    const std::string folder = "C:\\VXSERVER\\";
    const std::string target = folder + "SERVER$$.SWP";
    if (output.find("  Error renaming ") == std::string::npos) {
        now.erase(target);
        EXPECT_TRUE(now == scene.before) << "not the old files:" << differences(scene.before, now);
        return;
    }
    std::map<std::string, std::vector<Bytes>> may = {
        {kServerInImage, {scene.serverBytes, scene.newServer}},
        {folder + "SERVER.OLD", {scene.earlierBackup, scene.serverBytes}},
        {folder + "SERVER.OL1", {scene.earlierBackup}},
        {target, {scene.newServer}},
    };
    std::map<Bytes, int> found;
    for (const auto& [name, bytes] : now) {
        const auto allowed = may.find(name);
        if (allowed == may.end()) {
            EXPECT_TRUE(scene.before.count(name) != 0 && scene.before.at(name) == bytes) << name << " changed";
            continue;
        }
        EXPECT_NE(std::find(allowed->second.begin(), allowed->second.end(), bytes), allowed->second.end()) << name;
        ++found[bytes];
    }
    for (const Bytes* kept : {&scene.serverBytes, &scene.newServer, &scene.earlierBackup}) {
        EXPECT_GT(found[*kept], 0) << "a server file or a backup lost";
    }
}

TEST(ImageFailurePoints, EachSystemCallOfARunFailsInTurnWithATrueMessage) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    ASSERT_EQ(clean.outcome.output, succeeded(scene));
    const std::vector<Step> steps = stepsOf(clean, scene);
    const std::string putBack = "\a\n  Error writing disk image " + scene.image.path + " : " + kIoError +
                                "  The disk image has been put back as it was; nothing was changed.\n\n";
    std::map<Step, std::size_t> failed;
    std::size_t succeededAnyway = 0;
    for (std::size_t n = 1; n <= clean.calls.size(); ++n) {
        const Step step = steps[n - 1];
        if (!sampled(clean, n, step)) continue;
        SCOPED_TRACE("system call " + std::to_string(n) + " fails (" + clean.calls[n - 1].name + " " +
                     clean.calls[n - 1].file + "), " + kStepNames[static_cast<int>(step)]);
        countPoint("image_failure_points/run");
        scene.reset();
        ScriptedSystemCalls calls;
        calls.plan(n, Fault::Fail);
        const RunOutcome outcome = loggedRun(scene, calls).outcome;
        if (clean.calls[n - 1].name == "close" && step != Step::Before) {
            // A file already flushed: its close failing loses nothing.
            EXPECT_EQ(outcome.status, 0);
            EXPECT_EQ(outcome.output, succeeded(scene));
            EXPECT_TRUE(scene.isOldOrNew());
            continue;
        }
        switch (step) {
            case Step::Before:
                // Either the failure is told (and nothing is said to have been installed) or the
                // call was one the run can do without.
                if (outcome.status == 0) {
                    ++succeededAnyway;
                    EXPECT_EQ(outcome.output, succeeded(scene));
                    EXPECT_TRUE(scene.isOldOrNew());
                } else {
                    EXPECT_EQ(outcome.status, 1);
                    const bool told = outcome.output.find(kIoError) != std::string::npos ||
                                      outcome.output.find("  Error renaming ") != std::string::npos;
                    EXPECT_TRUE(told) << outcome.output;
                    EXPECT_EQ(outcome.output.find("successfully installed"), std::string::npos) << outcome.output;
                    checkAsTold(scene, outcome.output);
                }
                break;
            case Step::Journal:
                EXPECT_EQ(outcome.status, 1);
                EXPECT_EQ(outcome.output,
                          scene.runStart() + "\a\n  Error writing journal file " + scene.journal + " : " + kIoError + "\n");
                EXPECT_FALSE(fileExists(scene.journal));
                EXPECT_FALSE(fileExists(scene.journal + ".new"));
                EXPECT_FALSE(scene.isOldOrNew());
                break;
            case Step::Image:
                EXPECT_EQ(outcome.status, 1);
                EXPECT_EQ(outcome.output, scene.runStart() + putBack);
                EXPECT_FALSE(fileExists(scene.journal)) << "put back at once";
                EXPECT_FALSE(scene.isOldOrNew());
                break;
            case Step::Removal:
                EXPECT_EQ(outcome.status, 0);
                EXPECT_EQ(outcome.output,
                          succeeded(scene) + "  WARNING: Journal " + scene.journal + " could not be removed : " + kIoError);
                EXPECT_TRUE(fileExists(scene.journal));
                EXPECT_TRUE(scene.isOldOrNew()) << "the next run finds the exchange finished";
                break;
            case Step::FolderFlush:
                EXPECT_EQ(outcome.status, 0);
                EXPECT_EQ(outcome.output, succeeded(scene) + "  WARNING: Folder of " + scene.journal +
                                              " could not be flushed : " + kIoError);
                EXPECT_FALSE(fileExists(scene.journal));
                EXPECT_TRUE(scene.isOldOrNew());
                break;
        }
        if (outcome.status != 0) ++failed[step];
    }
    for (const Step step : {Step::Before, Step::Journal, Step::Image}) {
        EXPECT_GT(failed[step], 0u) << kStepNames[static_cast<int>(step)] << " failed at least once";
    }
    std::printf("runs that failed: %zu before the commit, %zu in the journal, %zu in the image; %zu succeeded anyway\n",
                failed[Step::Before], failed[Step::Journal], failed[Step::Image], succeededAnyway);
}

// A disk that fills up while the new file's data is written into its free clusters, or while
// the journal is written: the run says so, and nothing is changed.
TEST(ImageFailurePoints, ADiskFullWhileWritingIsTold) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    const std::size_t dataWrite = clean.find("pwrite", scene.image.path);
    const std::size_t journalWrite = clean.find("pwrite", scene.journal + ".new");
    ASSERT_GT(dataWrite, 0u);
    ASSERT_GT(journalWrite, dataWrite);
    for (const std::size_t n : {dataWrite, journalWrite}) {
        SCOPED_TRACE("system call " + std::to_string(n) + " finds the disk full (" + clean.calls[n - 1].file + ")");
        scene.reset();
        ScriptedSystemCalls calls;
        calls.plan(n, Fault::DiskFull);
        const RunOutcome outcome = loggedRun(scene, calls).outcome;
        EXPECT_EQ(outcome.status, 1);
        EXPECT_NE(outcome.output.find("No space left on device\n"), std::string::npos) << outcome.output;
        EXPECT_EQ(outcome.output.find("successfully installed"), std::string::npos) << outcome.output;
        checkAsTold(scene, outcome.output);
    }
}

// A journal left by a run stopped dead half way through the commit's metadata writes.
struct Interrupted {
    ExchangeImage scene;
    std::string image, journal;

    Interrupted() {
        const LoggedRun clean = loggedRun(scene);
        EXPECT_EQ(clean.outcome.status, 0) << clean.outcome.output;
        const std::size_t renamed = clean.find("renameNoReplace", scene.journal + ".new");
        const std::size_t firstWrite = clean.find("pwrite", scene.image.path, renamed);
        const std::size_t secondWrite = clean.find("pwrite", scene.image.path, firstWrite + 1);
        scene.reset();
        const pid_t child = ::fork();
        if (child == 0) {
            ScriptedSystemCalls calls;
            calls.plan(secondWrite, Fault::StopBefore);
            scene.run(calls);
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

// Each call of the recovery fails in turn, from the journal's first look to the flush of its
// folder after its removal. The run ends with the recovery's message, or goes on where the
// failure did not matter; the journal is kept until the image is put back whole, and the
// next run puts it back.
TEST(ImageFailurePoints, EachSystemCallOfTheRecoveryFailsInTurnWithItsMessage) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Interrupted interrupted;
    const ExchangeImage& scene = interrupted.scene;
    interrupted.restore();
    const LoggedRun recovering = loggedRun(scene);
    const std::string putBackLine =
        "  The disk image " + scene.image.path + " was put back as it was before an interrupted exchange.\n";
    ASSERT_EQ(recovering.outcome.status, 0) << recovering.outcome.output;
    ASSERT_EQ(recovering.outcome.output.substr(0, kBanner.size() + putBackLine.size()), kBanner + putBackLine);
    const std::size_t look = recovering.find("lstat", scene.journal);
    const std::size_t firstWrite = recovering.find("pwrite", scene.image.path, look);
    const std::size_t removal = recovering.find("unlink", scene.journal, look);
    const std::size_t end = recovering.find("close", folderOf(scene.journal), removal);
    ASSERT_GT(look, 0u);
    ASSERT_GT(removal, firstWrite);
    ASSERT_GT(end, removal);
    const std::string failure = "\a\n  Error putting back disk image " + scene.image.path + " from journal " +
                                scene.journal + " : " + kIoError + "\n";
    std::size_t told = 0;
    for (std::size_t n = look; n <= end; ++n) {
        SCOPED_TRACE("system call " + std::to_string(n) + " fails (" + recovering.calls[n - 1].name + " " +
                     recovering.calls[n - 1].file + ")");
        countPoint("image_failure_points/recovery");
        interrupted.restore();
        ScriptedSystemCalls calls;
        calls.plan(n, Fault::Fail);
        const RunOutcome outcome = loggedRun(scene, calls).outcome;
        if (outcome.status == 0) {
            // A call the recovery can do without, or one it makes again.
            EXPECT_EQ(outcome.output, recovering.outcome.output);
            EXPECT_TRUE(scene.isOldOrNew());
            continue;
        }
        ++told;
        EXPECT_EQ(outcome.status, 1);
        if (recovering.calls[n - 1].name == "access") {
            // The journal's folder, not known to be writable, holds the image back.
            EXPECT_EQ(outcome.output, kBanner + "\a\n  ERROR: Disk image " + scene.image.path +
                                          " holds an interrupted exchange; run kedro on it with write access first!\n\n");
        } else if (outcome.output != kBanner + failure) {
            // A read of the image that fails before the journal is judged is told as its opening.
            EXPECT_LT(n, firstWrite);
            EXPECT_EQ(outcome.output.substr(0, kBanner.size()), kBanner);
            EXPECT_NE(outcome.output.find(kIoError), std::string::npos) << outcome.output;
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
    EXPECT_GT(told, 0u);
}

}  // namespace
}  // namespace kedro::testing

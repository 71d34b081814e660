// A journal found beside a disk image when a whole run opens it, judged by what the image now
// holds: recovered where the image and its journal were moved to another device; refused and
// kept beside another image whose journalled sectors differ, and where it is cut off or
// damaged after the image was half written (removed where nothing was written yet); anything
// else at its name (a user's file, a FIFO, a link, a folder) refused and left alone, with no
// hang; --discard-journal tells what it would have done and removes it, the image as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/disk_image/journal_format.h"
#include "support/exchange_fixture.h"
#include "support/exchange_image.h"
#include "support/scripted_system_calls.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

std::string succeeded(const ExchangeImage& scene) {
    return scene.runStart() +
           "\n\n  The new Loader file LOADER.EXE has been successfully installed.\n  The original Server file has been "
           "renamed to SERVER.OLD.\n  The earlier backup has been renamed to SERVER.OL1.\n\n";
}

std::string putBackLine(const std::string& image) {
    return "  The disk image " + image + " was put back as it was before an interrupted exchange.\n";
}

std::string foreignRefusal(const std::string& image, const std::string& journal) {
    return "\a\n  ERROR: Disk image " + image +
           " holds bytes that the interrupted exchange neither found nor wrote, so it was not put back; kedro --image " +
           image + " --discard-journal drops journal " + journal + "; check the volume afterwards.\n\n";
}

// The scene's run stopped dead in the commit: once the journal is in place and before any
// write of what is in use, after the first such write, or right before the journal's
// removal. What the image and its journal then hold.
enum class Stop { BeforeWrites, HalfWritten, Finished };

struct Stopped {
    std::string image, journal;
};

Stopped stopInTheCommit(const ExchangeImage& scene, Stop where) {
    scene.reset();
    ScriptedSystemCalls logged;
    EXPECT_EQ(scene.run(logged).status, 0);
    scene.reset();
    std::size_t n = 1;
    bool journalled = false;
    for (; n <= logged.calls().size(); ++n) {
        const SystemCall& call = logged.calls()[n - 1];
        if (call.name == "renameNoReplace") journalled = true;
        if (where == Stop::Finished ? call.name == "unlink" && call.file == scene.journal
                                    : journalled && call.name == "pwrite" && call.file == scene.image.path) {
            break;
        }
    }
    EXPECT_LE(n, logged.calls().size());
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedSystemCalls calls;
        calls.plan(n, where == Stop::HalfWritten ? Fault::StopAfter : Fault::StopBefore);
        scene.run(calls);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(fileExists(scene.journal));
    return {readWholeFile(scene.image.path), readWholeFile(scene.journal)};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::filesystem::remove(path);
    samples::writeFile(path, Bytes(bytes.begin(), bytes.end()));
}

void putBack(const ExchangeImage& scene, const Stopped& stopped, const std::string& journal) {
    scene.overwrite(stopped.image);
    writeFile(scene.journal, journal);
}

// ---- Moved, and beside another image.

// A folder of the test with a small tmpfs mounted on it, so that what is copied there lies on
// another device; unmounted at the end.
struct OtherDevice {
    std::string path;
    bool mounted = false;
    explicit OtherDevice(const std::string& at) : path(at) {
        std::filesystem::create_directory(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64m") == 0;
    }
    ~OtherDevice() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(JournalRecoveryRuns, AnImageMovedWithItsJournalToAnotherDeviceIsPutBackAndTheRunGoesOn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const OtherDevice other(scene.folder / "other-device");
    if (!other.mounted) GTEST_SKIP() << "a tmpfs cannot be mounted here";
    const Stopped stopped = stopInTheCommit(scene, Stop::HalfWritten);
    const std::string moved = other.path + "/disk.img";
    writeFile(moved, stopped.image);
    writeFile(moved + "-journal", stopped.journal);
    struct stat here {}, there {};
    ASSERT_EQ(::stat(scene.image.path.c_str(), &here), 0);
    ASSERT_EQ(::stat(moved.c_str(), &there), 0);
    ASSERT_NE(here.st_dev, there.st_dev);
    const RunOutcome outcome = scene.runArguments({"--image", moved, scene.loaderPath, kServerInImage});
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output.substr(0, kBanner.size() + putBackLine(moved).size()), kBanner + putBackLine(moved));
    EXPECT_FALSE(fileExists(moved + "-journal"));
    const DiskImage movedImage{moved, scene.image.volumes, ""};
    for (const Volume& volume : movedImage.volumes) EXPECT_TRUE(volumeIsClean(movedImage, volume));
    const ImageFiles now = filesOf(movedImage);
    EXPECT_TRUE(now == scene.after) << differences(scene.after, now);
}

// The journal beside another image of the same size: a copy of the old image in which another
// file was written (its FAT and folder sectors differ), and an image made anew (its volumes'
// serials differ).
TEST(JournalRecoveryRuns, AJournalBesideAnotherImageOfTheSameSizeIsRefusedAndKept) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const Stopped stopped = stopInTheCommit(scene, Stop::HalfWritten);
    const ExchangeImage made;
    struct Case {
        const char* name;
        const char* file;
        std::function<void(const DiskImage&)> make;
        std::function<std::string(const std::string& image, const std::string& journal)> refusal;
    };
    const std::vector<Case> cases = {
        {"a copy written since", "copy.img",
         [&](const DiskImage& other) {
             writeFile(other.path, scene.pristine);
             putFile(other, other.volumes[0], "C:\\DATA\\FEB.TXT", Bytes(4000, 'f'));
         },
         foreignRefusal},
        {"an image made anew", "made.img",
         [&](const DiskImage& other) { writeFile(other.path, made.pristine); },
         [](const std::string&, const std::string& journal) {
             return "\a\n  ERROR: Journal " + journal + " belongs to another disk image; nothing was changed.\n\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiskImage other{scene.folder / c.file, scene.image.volumes, ""};
        c.make(other);
        const std::string journal = std::filesystem::canonical(other.path).string() + "-journal";
        writeFile(journal, stopped.journal);
        const std::string imageBefore = readWholeFile(other.path);
        ASSERT_EQ(imageBefore.size(), stopped.image.size());
        const RunOutcome outcome = scene.runArguments({"--image", other.path, scene.loaderPath, kServerInImage});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, kBanner + c.refusal(other.path, journal));
        EXPECT_TRUE(readWholeFile(journal) == stopped.journal) << "the journal kept";
        EXPECT_TRUE(readWholeFile(other.path) == imageBefore) << "the image unchanged";
    }
}

// ---- Cut off and damaged.

// Where the first record (the first sector the commit writes) ends in `journal`: the cuts and
// flips past it leave that record readable.
std::size_t firstRecordEnd(const std::string& journal) {
    Journal read;
    EXPECT_EQ(decodeJournal(journal, read), JournalReading::Whole);
    Journal first{read.image, {read.sectors.front()}, {}, {}};
    return encodeJournal(first).size() - 12;  // less the trailer
}

std::vector<std::pair<std::string, std::string>> damagedJournals(const std::string& journal) {
    const std::size_t first = firstRecordEnd(journal);
    std::vector<std::pair<std::string, std::string>> damaged;
    for (const std::size_t length : {first, first + 1, first + 300, journal.size() - 12, journal.size() - 1}) {
        damaged.emplace_back("cut to " + std::to_string(length) + " bytes", journal.substr(0, length));
    }
    for (const std::size_t at : {first + 40, journal.size() - 100, journal.size() - 1}) {
        std::string flipped = journal;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x10);
        damaged.emplace_back("a bit flipped at " + std::to_string(at), flipped);
    }
    return damaged;
}

TEST(JournalRecoveryRuns, AJournalCutOffOrDamagedAfterTheImageWasHalfWrittenIsRefusedAndKept) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const Stopped stopped = stopInTheCommit(scene, Stop::HalfWritten);
    ASSERT_NE(stopped.image, scene.pristine);
    for (const auto& [name, journal] : damagedJournals(stopped.journal)) {
        SCOPED_TRACE(name);
        putBack(scene, stopped, journal);
        const RunOutcome outcome = scene.run();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, kBanner + foreignRefusal(scene.image.path, scene.journal));
        EXPECT_TRUE(readWholeFile(scene.journal) == journal) << "the journal kept";
        EXPECT_TRUE(readWholeFile(scene.image.path) == stopped.image) << "the image unchanged";
    }
}

TEST(JournalRecoveryRuns, AJournalCutOffOrDamagedBeforeAnyImageWriteIsRemovedAndTheRunGoesOn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const Stopped stopped = stopInTheCommit(scene, Stop::BeforeWrites);
    for (const auto& [name, journal] : damagedJournals(stopped.journal)) {
        SCOPED_TRACE(name);
        putBack(scene, stopped, journal);
        const RunOutcome outcome = scene.run();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, succeeded(scene)) << "nothing said of the journal";
        EXPECT_FALSE(fileExists(scene.journal));
        for (const Volume& volume : scene.image.volumes) EXPECT_TRUE(volumeIsClean(scene.image, volume));
        const ImageFiles now = filesOf(scene.image);
        EXPECT_TRUE(now == scene.after) << differences(scene.after, now);
    }
}

// ---- Something else at the journal's name.

// The run made in a child, given 20 seconds: its outcome, or status -2 where it hung (it is
// killed then).
RunOutcome runWithin20Seconds(const ExchangeImage& scene) {
    const std::string outputFile = scene.folder / "run-output.txt";
    const pid_t child = ::fork();
    if (child == 0) {
        const RunOutcome outcome = scene.run();
        samples::writeFile(outputFile, Bytes(outcome.output.begin(), outcome.output.end()));
        ::_exit(outcome.status);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return {-2, ""};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string output = readWholeFile(outputFile);
    std::filesystem::remove(outputFile);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(JournalRecoveryRuns, AnythingElseAtTheJournalsNameIsRefusedUntouchedAndNothingHangs) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const std::string notes = "my notes on the server, kept beside its disk\n";
    struct Case {
        const char* name;
        std::function<void(const std::string& at)> make;
        std::function<void(const std::string& at)> check;  // untouched
    };
    const std::string linked = scene.folder / "linked.txt";
    writeFile(linked, notes);
    const std::vector<Case> cases = {
        {"a user's file", [&](const std::string& at) { writeFile(at, notes); },
         [&](const std::string& at) { EXPECT_EQ(readWholeFile(at), notes); }},
        {"a FIFO", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         [](const std::string& at) { EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(at))); }},
        {"a symbolic link", [&](const std::string& at) { std::filesystem::create_symlink(linked, at); },
         [&](const std::string& at) {
             EXPECT_EQ(std::filesystem::read_symlink(at), linked);
             EXPECT_EQ(readWholeFile(linked), notes);
         }},
        {"a folder",
         [&](const std::string& at) {
             std::filesystem::create_directory(at);
             writeFile(at + "/inside.txt", notes);
         },
         [&](const std::string& at) {
             EXPECT_TRUE(std::filesystem::is_directory(at));
             EXPECT_EQ(readWholeFile(at + "/inside.txt"), notes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.reset();
        c.make(scene.journal);
        const RunOutcome outcome = runWithin20Seconds(scene);
        EXPECT_NE(outcome.status, -2) << "the run hung";
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, kBanner + "\a\n  ERROR: " + scene.journal + " is in the way of disk image " +
                                      scene.image.path + "'s journal; move it away first.\n\n");
        c.check(scene.journal);
        EXPECT_TRUE(readWholeFile(scene.image.path) == scene.pristine) << "the image unchanged";
        std::filesystem::remove_all(scene.journal);
    }
}

// ---- --discard-journal.

TEST(JournalRecoveryRuns, DiscardingAJournalTellsWhatItWouldHaveDoneAndLeavesTheImageAsItIs) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const Stopped half = stopInTheCommit(scene, Stop::HalfWritten);
    const Stopped before = stopInTheCommit(scene, Stop::BeforeWrites);
    const Stopped finished = stopInTheCommit(scene, Stop::Finished);
    std::string written = half.image;
    written.replace(scene.image.volumes[0].offset() + 512, 512, std::string(512, '\x5A'));  // a FAT sector overwritten
    struct Case {
        const char* name;
        std::string image, journal, would;
    };
    const std::vector<Case> cases = {
        {"half written", half.image, half.journal, "put the disk image back as it was before the interrupted exchange"},
        {"nothing written", before.image, before.journal, "found nothing written and put nothing back"},
        {"finished", finished.image, finished.journal, "found the interrupted exchange finished and put nothing back"},
        {"written since", written, half.journal,
         "put nothing back: the image holds bytes the exchange neither found nor wrote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.overwrite(c.image);
        writeFile(scene.journal, c.journal);
        const RunOutcome outcome = scene.runArguments({"--image", scene.image.path, "--discard-journal"});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.output, kBanner + "  Journal " + scene.journal + " would have " + c.would +
                                      "; it was removed, and the image left as it is.\n");
        EXPECT_FALSE(fileExists(scene.journal));
        EXPECT_TRUE(readWholeFile(scene.image.path) == c.image) << "the image as it is";
    }
    scene.reset();
    const RunOutcome none = scene.runArguments({"--image", scene.image.path, "--discard-journal"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.output, kBanner + "  Disk image " + scene.image.path + " has no journal; nothing was changed.\n");
    EXPECT_TRUE(readWholeFile(scene.image.path) == scene.pristine);
}

}  // namespace
}  // namespace kedro::testing

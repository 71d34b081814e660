// Whole runs of an exchange on a disk image stopped dead before and after each system call
// they make on the image (the data written into free clusters as the file is built, the
// journal, the commit), and before and after each call of the recovery a later run makes.
// Once the next run's recovery has judged what it finds, every volume is clean and every file
// is as it was, or the exchange stands whole; from the old image a run then completes it. A
// file written into the image by another program after the stop is never lost: where it lies
// in sectors the journal names, the journal is refused and kept. A termination signal that
// comes during the commit or the recovery waits until it has ended.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "platform/disk_image/journal_format.h"
#include "support/exchange_image.h"
#include "support/qemu_images.h"
#include "support/scripted_system_calls.h"
#include "support/loop_points.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

// A run from the image as it now is, with every system call of the image platform logged.
struct LoggedRun {
    RunOutcome outcome;
    std::vector<SystemCall> calls;
    // Whether call `n` (from 1) is `name` on `file`.
    bool is(std::size_t n, const std::string& name, const std::string& file) const {
        return calls[n - 1].name == name && calls[n - 1].file == file;
    }
};

LoggedRun loggedRun(const std::function<RunOutcome(SystemCalls&)>& run) {
    ScriptedSystemCalls calls;
    LoggedRun logged;
    logged.outcome = run(calls);
    logged.calls = calls.calls();
    return logged;
}

LoggedRun loggedRun(const ExchangeImage& scene) {
    return loggedRun([&](SystemCalls& calls) { return scene.run(calls); });
}

// `run` made in a child that `plan` sets up to be stopped: whether it was stopped dead.
bool stoppedDead(const std::function<void(ScriptedSystemCalls&)>& plan, const std::function<void(SystemCalls&)>& run) {
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedSystemCalls calls;
        plan(calls);
        run(calls);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

bool stoppedDead(const ExchangeImage& scene, std::size_t n, Fault when) {
    return stoppedDead([&](ScriptedSystemCalls& calls) { calls.plan(n, when); },
                       [&](SystemCalls& calls) { scene.run(calls); });
}

struct Counts {
    std::size_t old = 0, fresh = 0;
    void print(const char* what) const {
        std::printf("%s: %zu stops, the old image after %zu, the new one after %zu\n", what, old + fresh, old, fresh);
    }
};

// What a stop left, judged by the next run's recovery, is the old image or the new one;
// from the old one a run completes the exchange (tried after every fourth such stop: the
// old image is the same each time).
void checkStop(const ExchangeImage& scene, Counts& counts) {
    if (scene.isOldOrNew()) {
        ++counts.fresh;
        return;
    }
    if (counts.old++ % 4 != 0) return;
    const RunOutcome outcome = scene.run();
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const ImageFiles now = filesOf(scene.image);
    EXPECT_TRUE(now == scene.after) << "the second run:" << differences(scene.after, now);
    for (const Volume& volume : scene.image.volumes) EXPECT_TRUE(volumeIsClean(scene.image, volume));
}

std::string stopName(Fault when, std::size_t n, const SystemCall& call) {
    return std::string(when == Fault::StopBefore ? "before" : "after") + " system call " + std::to_string(n) + " (" +
           call.name + " " + call.file + ")";
}

bool changesTheImage(const SystemCall& call) {
    return call.name == "pwrite" || call.name == "fsync" || call.name == "shorten" || call.name == "renameNoReplace" ||
           call.name == "unlink";
}

// The stop points of a run, sampled: every call but the many reads and the data's sector
// writes into free clusters (none changes what is in use), and of each run of those, the
// first, the last and every eighth.
std::vector<std::size_t> stopPoints(const LoggedRun& run, const std::string& image) {
    std::vector<std::size_t> points;
    bool journalled = false;
    const auto bulk = [&](std::size_t n) {
        const SystemCall& call = run.calls[n - 1];
        return call.name == "pread" || (!journalled && call.name == "pwrite" && call.file == image);
    };
    for (std::size_t n = 1; n <= run.calls.size(); ++n) {
        if (run.calls[n - 1].name == "renameNoReplace") journalled = true;
        const bool first = n == 1 || !bulk(n - 1), last = n == run.calls.size() || !bulk(n + 1);
        if (!bulk(n) || first || last || n % 8 == 0) points.push_back(n);
    }
    return points;
}

// The image's last write of the run and the journal's removal, by call number.
struct Landmarks {
    std::size_t firstImageWrite = 0, lastImageWrite = 0, journalRemoved = 0;
};

Landmarks landmarksOf(const LoggedRun& run, const ExchangeImage& scene) {
    Landmarks marks;
    for (std::size_t n = 1; n <= run.calls.size(); ++n) {
        if (run.is(n, "pwrite", scene.image.path)) {
            if (marks.firstImageWrite == 0) marks.firstImageWrite = n;
            marks.lastImageWrite = n;
        }
        if (run.is(n, "unlink", scene.journal)) marks.journalRemoved = n;
    }
    return marks;
}

TEST(ImageCrashPoints, StoppedDeadAtTheSystemCallsOfARunTheImageIsTheOldOneOrTheNewOne) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    const Landmarks marks = landmarksOf(clean, scene);
    ASSERT_GT(marks.journalRemoved, marks.lastImageWrite);
    const std::vector<std::size_t> points = stopPoints(clean, scene.image.path);
    Counts counts;
    for (const std::size_t n : points) {
        for (const Fault when : {Fault::StopBefore, Fault::StopAfter}) {
            SCOPED_TRACE(stopName(when, n, clean.calls[n - 1]));
            countPoint("image_crash_points/run");
            scene.reset();
            ASSERT_TRUE(stoppedDead(scene, n, when));
            checkStop(scene, counts);
        }
    }
    std::printf("a run of %zu system calls stopped at %zu of them\n", clean.calls.size(), points.size());
    counts.print("the run");
    EXPECT_GT(counts.old, 0u);
    EXPECT_GT(counts.fresh, 0u);
}

// A file that another program (an emulator, mtools) writes into the image after the stop and
// before the next run. Where it changed a sector whose original the journal holds, the image
// holds bytes the exchange neither found nor wrote: the run is refused, the journal kept and
// the image left as it is. Anywhere else the recovery goes on, and the file stays.
struct OutsideWrite {
    std::size_t refused = 0, finished = 0, recovered = 0, noJournal = 0;
};

// Whether `after` differs from `before` in any sector whose original `journal` holds.
bool changedAJournalledSector(const std::string& journal, const std::string& before, const std::string& after) {
    Journal read;
    EXPECT_EQ(decodeJournal(journal, read), JournalReading::Whole);
    for (const SectorRecord& record : read.sectors) {
        if (record.originals.empty()) continue;
        const std::size_t length = record.originals.size();
        if (before.compare(record.offset, length, after, record.offset, length) != 0) return true;
    }
    return false;
}

void checkOutsideWrite(const ExchangeImage& scene, const Volume& volume, bool finishedBefore, OutsideWrite& counts) {
    const std::string stopped = readWholeFile(scene.image.path);
    const bool journalled = fileExists(scene.journal);
    const std::string journal = journalled ? readWholeFile(scene.journal) : std::string();
    const std::string outsidePath = std::string(1, volume.letter) + ":\\OUTSIDE.TXT";
    const Bytes outside(3000, 'o');
    putFile(scene.image, volume, outsidePath, outside);
    const std::string written = readWholeFile(scene.image.path);
    ASSERT_NE(written, stopped);
    const bool named = journalled && changedAJournalledSector(journal, stopped, written);
    const Opened opened = openForExchange(scene.image.path);
    EXPECT_EQ(fileIn(scene.image, volume, outsidePath), outside) << "the outside file is never lost";
    if (named) {
        ++counts.refused;
        EXPECT_FALSE(opened.ready);
        EXPECT_EQ(opened.text, "\a\n  ERROR: Disk image " + scene.image.path +
                                   " holds bytes that the interrupted exchange neither found nor wrote, so it was not put "
                                   "back; kedro --image " + scene.image.path + " --discard-journal drops journal " +
                                   scene.journal + "; check the volume afterwards.\n\n");
        EXPECT_TRUE(readWholeFile(scene.journal) == journal) << "the journal kept";
        EXPECT_TRUE(readWholeFile(scene.image.path) == written) << "the image left as it is";
        return;
    }
    EXPECT_TRUE(opened.ready) << opened.text;
    EXPECT_FALSE(fileExists(scene.journal));
    for (const Volume& each : scene.image.volumes) EXPECT_TRUE(volumeIsClean(scene.image, each));
    ImageFiles now = filesOf(scene.image);
    now.erase(outsidePath);
    EXPECT_TRUE(now == scene.before || now == scene.after) << "neither the old files nor the new:" << differences(scene.before, now);
    const std::string finishedLine =
        "  The interrupted exchange in disk image " + scene.image.path + " had finished; its journal was removed.\n";
    if (!journalled) {
        ++counts.noJournal;
    } else if (opened.text.find(finishedLine) != std::string::npos) {
        ++counts.finished;
        EXPECT_TRUE(now == scene.after);
    } else {
        ++counts.recovered;
        EXPECT_TRUE(now == scene.before);
    }
    if (finishedBefore) {
        EXPECT_TRUE(opened.text.find(finishedLine) != std::string::npos) << opened.text;
    }
}

TEST(ImageCrashPoints, AFileWrittenIntoTheImageAfterAStopIsNeverLost) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    const Landmarks marks = landmarksOf(clean, scene);
    OutsideWrite same, elsewhere;
    std::size_t points = 0;
    for (const std::size_t n : stopPoints(clean, scene.image.path)) {
        if (!changesTheImage(clean.calls[n - 1])) continue;
        ++points;
        for (const Fault when : {Fault::StopBefore, Fault::StopAfter}) {
            SCOPED_TRACE(stopName(when, n, clean.calls[n - 1]));
            countPoint("image_crash_points/outside_write");
            // Into the volume the exchange writes.
            scene.reset();
            ASSERT_TRUE(stoppedDead(scene, n, when));
            checkOutsideWrite(scene, scene.image.volumes[0], false, same);
            // Into the other volume, once every image write is made: the exchange had finished.
            const bool afterLastWrite = n > marks.lastImageWrite || (n == marks.lastImageWrite && when == Fault::StopAfter);
            const bool journalLeft = n < marks.journalRemoved || (n == marks.journalRemoved && when == Fault::StopBefore);
            if (afterLastWrite && journalLeft) {
                SCOPED_TRACE("elsewhere");
                scene.reset();
                ASSERT_TRUE(stoppedDead(scene, n, when));
                ASSERT_TRUE(fileExists(scene.journal));
                checkOutsideWrite(scene, scene.image.volumes[1], true, elsewhere);
            }
        }
    }
    std::printf("an outside file after %zu stops: refused %zu, finished %zu, put back %zu, no journal %zu; "
                "elsewhere after the last image write: finished %zu\n",
                2 * points, same.refused, same.finished, same.recovered, same.noJournal, elsewhere.finished);
    EXPECT_GT(same.refused, 0u);
    EXPECT_GT(same.noJournal, 0u);
    EXPECT_GT(elsewhere.finished, 0u);
}

// A run stopped half way through the commit's image writes leaves a journal; the run after
// it is stopped before and after each system call of its recovery, up to the journal's removal
// and the flush of its folder.
TEST(ImageCrashPoints, StoppedDeadAtEachSystemCallOfTheRecoveryTheNextRunPutsTheImageBack) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const LoggedRun clean = loggedRun(scene);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    // The commit's metadata writes: those after the journal is in place.
    std::size_t journalInPlace = 0;
    for (std::size_t n = 1; n <= clean.calls.size() && journalInPlace == 0; ++n) {
        if (clean.calls[n - 1].name == "renameNoReplace") journalInPlace = n;
    }
    ASSERT_GT(journalInPlace, 0u);
    std::vector<std::size_t> imageWrites;
    for (std::size_t n = journalInPlace; n <= clean.calls.size(); ++n) {
        if (clean.is(n, "pwrite", scene.image.path)) imageWrites.push_back(n);
    }
    ASSERT_GE(imageWrites.size(), 2u);
    scene.reset();
    ASSERT_TRUE(stoppedDead(scene, imageWrites[imageWrites.size() / 2 - 1], Fault::StopAfter));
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
    ASSERT_NE(recovering.outcome.output.find(" was put back as it was before an interrupted exchange.\n"), std::string::npos)
        << recovering.outcome.output;
    // The recovery ends with the journal's folder flushed after its removal.
    std::size_t end = 1;
    while (end <= recovering.calls.size() && !recovering.is(end, "unlink", scene.journal)) ++end;
    ASSERT_LE(end, recovering.calls.size());
    const std::string folder = std::filesystem::path(scene.journal).parent_path().string();
    while (end < recovering.calls.size() && recovering.calls[end].file == folder) ++end;
    Counts counts;
    for (std::size_t n = 1; n <= end; ++n) {
        for (const Fault when : {Fault::StopBefore, Fault::StopAfter}) {
            SCOPED_TRACE(stopName(when, n, recovering.calls[n - 1]));
            countPoint("image_crash_points/recovery");
            interrupt();
            ASSERT_TRUE(stoppedDead(scene, n, when));
            checkStop(scene, counts);
        }
    }
    counts.print("the recovery");
    EXPECT_EQ(counts.fresh, 0u) << "a recovery puts back the old image";
}

// ---- A dynamic VHD whose free clusters lie in a block it has not allocated: the exchange's
// data makes a new block past the old end, and the block table's entry is written by the
// commit.

// The boot sector's numbers of a FAT16 volume with one sector a cluster: the first free
// cluster's sector, from the image's start, when every cluster after it is free too.
unsigned long long firstFreeSector(const std::string& image, const Volume& volume) {
    const auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(image[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(image[at + 1])) << 8;
    };
    const std::size_t boot = volume.offset();
    const unsigned reserved = u16(boot + 0x0E), fats = static_cast<unsigned char>(image[boot + 0x10]);
    const unsigned rootEntries = u16(boot + 0x11), perFat = u16(boot + 0x16);
    EXPECT_EQ(static_cast<unsigned char>(image[boot + 0x0D]), 1u);
    const std::size_t fat = boot + reserved * 512ull;
    const unsigned long long dataStart = volume.firstSector + reserved + fats * perFat + rootEntries * 32 / 512;
    const unsigned clusters = static_cast<unsigned>(volume.sectors - (dataStart - volume.firstSector));
    unsigned first = 0;
    for (unsigned cluster = 2; cluster < clusters + 2; ++cluster) {
        const bool free = u16(fat + cluster * 2) == 0;
        if (free && first == 0) first = cluster;
        if (!free) {
            EXPECT_EQ(first, 0u) << "a used cluster after the first free one";
        }
    }
    return dataStart + (first - 2);
}

TEST(ImageCrashPoints, ADynamicVhdStoppedBetweenABlocksDataAndItsTableStaysValidAndOldOrNew) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "mtools, dosfstools, fdisk and qemu-img are needed";
    const ExchangeImage scene;
    // C:'s used clusters filled up to the VHD's second block (2 MiB on), whose free clusters
    // hold zeros, so that the dynamic VHD made from it has no such block.
    const unsigned long long blockStart = 4096;
    const unsigned long long free = firstFreeSector(scene.pristine, scene.image.volumes[0]);
    ASSERT_LT(free, blockStart);
    putFile(scene.image, scene.image.volumes[0], "C:\\FILLER.BIN", Bytes((blockStart - free) * 512, 'f'));
    ASSERT_EQ(firstFreeSector(readWholeFile(scene.image.path), scene.image.volumes[0]), blockStart);
    ImageFiles before = filesOf(scene.image);
    ImageFiles after = scene.after;
    after["C:\\FILLER.BIN"] = before["C:\\FILLER.BIN"];
    const std::string vhd = scene.folder / "disk.vhd";
    mustRunTool(scene.folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "-o", "force_size=on",
                                    scene.image.path, vhd});
    const std::string pristineVhd = readWholeFile(vhd);
    const auto reset = [&] {
        std::filesystem::remove(vhd);
        samples::writeFile(vhd, Bytes(pristineVhd.begin(), pristineVhd.end()));
        std::filesystem::remove(std::filesystem::canonical(vhd).string() + "-journal");
    };
    const auto run = [&](SystemCalls& calls) {
        return scene.runArguments({"--image", vhd, scene.loaderPath, kServerInImage}, calls);
    };
    const LoggedRun clean = loggedRun(run);
    ASSERT_EQ(clean.outcome.status, 0) << clean.outcome.output;
    ASSERT_GT(readWholeFile(vhd).size(), pristineVhd.size()) << "a block was added";
    // The writes into the VHD: a block's data past the old end, and later the table's entry.
    // Of a row of sector writes, the first, the last and every fourth.
    std::vector<std::size_t> writes;
    std::size_t pastTheEnd = 0, tableAfterIt = 0;
    const auto sectorWrite = [&](std::size_t n) {
        return n >= 1 && n <= clean.calls.size() && clean.calls[n - 1].file == vhd && clean.calls[n - 1].name == "pwrite";
    };
    for (std::size_t n = 1; n <= clean.calls.size(); ++n) {
        const SystemCall& call = clean.calls[n - 1];
        if (call.file != vhd || !changesTheImage(call)) continue;
        if (!sectorWrite(n) || !sectorWrite(n - 1) || !sectorWrite(n + 1) || n % 4 == 0) writes.push_back(n);
        if (call.name != "pwrite") continue;
        if (call.at + 512 >= static_cast<long long>(pristineVhd.size())) {
            if (pastTheEnd == 0) pastTheEnd = n;
        } else if (pastTheEnd != 0 && tableAfterIt == 0 && call.at >= 512 && call.at < 4096) {
            tableAfterIt = n;  // the dynamic header and the table follow the footer's copy
        }
    }
    ASSERT_GT(pastTheEnd, 0u);
    ASSERT_GT(tableAfterIt, pastTheEnd);
    const DiskImage raw{scene.folder / "disk-as-raw.img", scene.image.volumes, ""};
    std::size_t old = 0, fresh = 0, between = 0;
    for (const std::size_t n : writes) {
        for (const Fault when : {Fault::StopBefore, Fault::StopAfter}) {
            SCOPED_TRACE(stopName(when, n, clean.calls[n - 1]));
            countPoint("image_crash_points/dynamic_vhd");
            reset();
            ASSERT_TRUE(stoppedDead([&](ScriptedSystemCalls& calls) { calls.plan(n, when); },
                                    [&](SystemCalls& calls) { run(calls); }));
            if (n > pastTheEnd && n < tableAfterIt) ++between;
            const Opened opened = openForExchange(vhd);
            EXPECT_TRUE(opened.ready) << opened.text;
            EXPECT_FALSE(fileExists(std::filesystem::canonical(vhd).string() + "-journal"));
            // A valid footer at the end, equal to its copy at the start.
            const std::string file = readWholeFile(vhd);
            ASSERT_GE(file.size(), 1024u);
            EXPECT_EQ(file.substr(file.size() - 512, 8), "conectix");
            EXPECT_TRUE(file.compare(file.size() - 512, 512, file, 0, 512) == 0) << "the footer and its copy differ";
            std::filesystem::remove(raw.path);
            convertToRaw(scene.folder, "vpc", vhd, raw.path);
            for (const Volume& volume : raw.volumes) EXPECT_TRUE(volumeIsClean(raw, volume));
            const ImageFiles now = filesOf(raw);
            if (now == after) {
                ++fresh;
            } else {
                ++old;
                EXPECT_TRUE(now == before) << "neither the old image nor the new one:" << differences(before, now);
            }
        }
    }
    std::printf("a dynamic VHD stopped before and after %zu of its writes, %zu stops between the block's data and its table: "
                "old %zu, new %zu\n",
                writes.size(), between, old, fresh);
    EXPECT_GT(between, 0u);
    EXPECT_GT(old, 0u);
    EXPECT_GT(fresh, 0u);
}

// The run in a child whose image platform sends it SIGTERM just before its first write into
// the image (with `underTheJournal`, the first after the journal is in place): the child's
// status.
int terminatedAtAnImageWrite(const ExchangeImage& scene, bool underTheJournal) {
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedSystemCalls calls;
        bool journalled = !underTheJournal, sent = false;
        calls.watch([&](const SystemCall& call) {
            if (call.name == "renameNoReplace") journalled = true;
            if (sent || !journalled || call.name != "pwrite" || call.file != scene.image.path) return;
            sent = true;
            ::kill(::getpid(), SIGTERM);
        });
        scene.run(calls);
        ::_exit(sent ? 0 : 100);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
}

TEST(ImageSignals, ATerminationDuringTheCommitWaitsUntilTheExchangeStandsWhole) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const int status = terminatedAtAnImageWrite(scene, true);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fileExists(scene.journal));
    const ImageFiles now = filesOf(scene.image);
    EXPECT_TRUE(now == scene.after) << differences(scene.after, now);
    EXPECT_TRUE(volumeIsClean(scene.image, scene.image.volumes[0]));
}

TEST(ImageSignals, ATerminationDuringTheRecoveryWaitsUntilTheImageIsPutBack) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    // Stopped dead after its first write into the image under the journal, a run leaves one.
    const LoggedRun clean = loggedRun(scene);
    std::size_t firstWrite = 1;
    bool journalled = false;
    for (; firstWrite <= clean.calls.size(); ++firstWrite) {
        if (clean.calls[firstWrite - 1].name == "renameNoReplace") journalled = true;
        if (journalled && clean.is(firstWrite, "pwrite", scene.image.path)) break;
    }
    ASSERT_LE(firstWrite, clean.calls.size());
    scene.reset();
    ASSERT_TRUE(stoppedDead(scene, firstWrite, Fault::StopAfter));
    ASSERT_TRUE(fileExists(scene.journal));
    const int status = terminatedAtAnImageWrite(scene, false);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    EXPECT_FALSE(fileExists(scene.journal));
    const ImageFiles now = filesOf(scene.image);
    EXPECT_TRUE(now == scene.before) << differences(scene.before, now);
    EXPECT_TRUE(volumeIsClean(scene.image, scene.image.volumes[0]));
}

}  // namespace
}  // namespace kedro::testing

// A journal found beside a disk image when a run opens it: under the lock and before the
// layout is read, the image is put back and the run goes on; a journal cut off is removed
// and nothing is said; a journal of another image, an image with a second name, and an
// image that cannot be put back here are refused with the image unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "cli/inspection.h"
#include "cli/run_sequence.h"
#include "platform/disk_image/disk_image_platform.h"
#include "platform/disk_image/image_recovery.h"
#include "support/raw_block_device.h"
#include "platform/disk_image/rollback_journal.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_platform.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

const std::string kServerIn = "C:\\VXSERVER\\SERVER.EXE";

struct Outcome {
    int status = -1;
    std::string output;
};

struct Interrupted {
    TempFolder folder;
    DiskImage image;
    std::string journal;
    LoaderSample loader;
    ServerSample server;
    Bytes serverBytes;
    std::string pristine;  // the image before the interrupted exchange

    Interrupted() {
        serverBytes = samples::makeServer(server);
        image = makeFloppy(folder / "disk.img");
        putFile(image, image.volumes[1], kServerIn, serverBytes);
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
        pristine = readWholeFile(image.path);
        journal = std::filesystem::canonical(image.path).string() + "-journal";
    }

    ImageIdentity identity() const {
        struct stat info {};
        ::stat(image.path.c_str(), &info);
        return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), pristine.size()};
    }

    // The FAT's first sector and the root folder's first sector (sector 19 on a floppy)
    // overwritten, as a stop in the middle of a commit leaves them, with their originals
    // in a whole journal.
    void interrupt(const ImageIdentity& of) {
        Journal kept{of, {}};
        const int fd = ::open(image.path.c_str(), O_WRONLY);
        for (const std::uint64_t sector : {1u, 19u}) {
            kept.records.push_back({sector * 512, pristine.substr(sector * 512, 512)});
            const std::string garbage(512, '\x5A');
            EXPECT_EQ(::pwrite(fd, garbage.data(), garbage.size(), static_cast<off_t>(sector * 512)), 512);
        }
        ::close(fd);
        ASSERT_EQ(writeJournalFile(realSystemCalls(), journal, encodeJournal(kept)), 0);
    }

    Outcome run(ScriptedSystemCalls& imageCalls) const { return runOn(image.path, imageCalls); }
    Outcome runOn(const std::string& imagePath, ScriptedSystemCalls& imageCalls) const {
        ScriptedSystemCalls hostCalls;
        PosixPlatform host(hostCalls);
        PosixConsole console(hostCalls);
        ConfinedMtools mtools;
        Outcome outcome;
        {
            DiskImagePlatform platform(host, imagePath, mtools, imageCalls);
            outcome.status = runExchange(platform, console, {folder / "LOADER.EXE", kServerIn});
        }
        console.flushOutput();
        outcome.output = hostCalls.output();
        return outcome;
    }
    Outcome run() const {
        ScriptedSystemCalls calls;
        return run(calls);
    }
};

TEST(JournalRecovery, AWholeJournalPutsTheImageBackAndTheRunGoesOn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    Interrupted interrupted;
    interrupted.interrupt(interrupted.identity());
    ASSERT_NE(readWholeFile(interrupted.image.path), interrupted.pristine);
    const Outcome outcome = interrupted.run();
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    const std::string shown = interrupted.image.path;
    const std::string expected = "  The disk image " + shown +
                                 " was put back as it was before an interrupted exchange.\n  Disk image: " + shown +
                                 " (drive C: FAT12 at sector 0)\n";
    EXPECT_EQ(outcome.output.substr(0, bannerText().size() + expected.size()), bannerText() + expected);
    EXPECT_FALSE(fileExists(interrupted.journal));
    EXPECT_EQ(fileIn(interrupted.image, interrupted.image.volumes[0], kServerIn),
              expectedTarget(interrupted.loader, interrupted.server));
    EXPECT_EQ(fileIn(interrupted.image, interrupted.image.volumes[0], "C:\\VXSERVER\\SERVER.OLD"), interrupted.serverBytes);
    EXPECT_TRUE(volumeIsClean(interrupted.image, interrupted.image.volumes[0]));
}

// An inspection reads under a shared lock; one that finds a journal takes the image for
// writing, puts it back as a run does, and then tells what the image holds.
TEST(JournalRecovery, AnInspectionThatFindsAJournalPutsTheImageBackFirst) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    Interrupted interrupted;
    interrupted.interrupt(interrupted.identity());
    ScriptedSystemCalls hostCalls;
    PosixPlatform host(hostCalls);
    PosixConsole console(hostCalls);
    ConfinedMtools mtools;
    int status = -1;
    {
        DiskImagePlatform platform(host, interrupted.image.path, mtools, realSystemCalls(), ImageAccess::ReadOnly);
        status = inspectFiles(platform, console, {kServerIn});
    }
    console.flushOutput();
    EXPECT_EQ(status, 0) << hostCalls.output();
    const std::string shown = interrupted.image.path;
    const std::string expected = "  The disk image " + shown +
                                 " was put back as it was before an interrupted exchange.\n  Disk image: " + shown +
                                 " (drive C: FAT12 at sector 0)\n";
    EXPECT_NE(hostCalls.output().find(expected), std::string::npos) << hostCalls.output();
    EXPECT_FALSE(fileExists(interrupted.journal));
    EXPECT_EQ(readWholeFile(interrupted.image.path), interrupted.pristine);
}

// Where the image cannot be written, the inspection is refused, and both stay as they are.
TEST(JournalRecovery, AnInspectionOfAnImageThatCannotBeWrittenIsRefused) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    Interrupted interrupted;
    interrupted.interrupt(interrupted.identity());
    const std::string interruptedBytes = readWholeFile(interrupted.image.path);
    const std::string journalBytes = readWholeFile(interrupted.journal);
    ScriptedSystemCalls hostCalls;
    PosixPlatform host(hostCalls);
    PosixConsole console(hostCalls);
    ConfinedMtools mtools;
    ScriptedSystemCalls imageCalls;
    imageCalls.refuse("access", EACCES);  // as for another user, or on a read-only mount
    int status = -1;
    {
        DiskImagePlatform platform(host, interrupted.image.path, mtools, imageCalls, ImageAccess::ReadOnly);
        status = inspectFiles(platform, console, {kServerIn});
    }
    console.flushOutput();
    EXPECT_EQ(status, 1);
    const std::string refusal = "\a\n  ERROR: Disk image " + interrupted.image.path +
                                " holds an interrupted exchange; run kedro on it with write access first!\n\n";
    EXPECT_NE(hostCalls.output().find(refusal), std::string::npos) << hostCalls.output();
    EXPECT_EQ(readWholeFile(interrupted.image.path), interruptedBytes);
    EXPECT_EQ(readWholeFile(interrupted.journal), journalBytes);
}

TEST(JournalRecovery, AJournalCutOffIsRemovedAndNothingIsSaid) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    Interrupted interrupted;
    ASSERT_EQ(writeJournalFile(realSystemCalls(), interrupted.journal, "KEDROJN"), 0);
    const Outcome outcome = interrupted.run();
    EXPECT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(outcome.output.substr(bannerText().size(), 14), "  Disk image: ");
    EXPECT_FALSE(fileExists(interrupted.journal));
}

// The image is not touched, nor is the journal; each refusal follows the banner alone.
TEST(JournalRecovery, ImagesThatAreRefusedStayAsTheyAre) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    struct Case {
        const char* name;
        std::function<void(Interrupted&, ScriptedSystemCalls&)> set;
        std::function<std::string(const Interrupted&)> message;
    };
    const std::vector<Case> cases = {
        {"a journal of another image",
         [](Interrupted& i, ScriptedSystemCalls&) {
             ImageIdentity other = i.identity();
             other.inode += 1;
             i.interrupt(other);
         },
         [](const Interrupted& i) {
             return "\a\n  ERROR: Journal " + i.journal + " belongs to another disk image; nothing was changed.\n\n";
         }},
        {"an image with a second name",
         [](Interrupted& i, ScriptedSystemCalls&) {
             ASSERT_EQ(::link(i.image.path.c_str(), (i.folder / "other.img").c_str()), 0);
         },
         [](const Interrupted& i) {
             return "\a\n  ERROR: Disk image " + i.image.path +
                    " has more than one name (hard links); kedro cannot keep a journal beside it.\n\n";
         }},
        {"a journal in a folder that cannot be written",
         [](Interrupted& i, ScriptedSystemCalls& calls) {
             i.interrupt(i.identity());
             calls.refuse("access", EACCES);
         },
         [](const Interrupted& i) {
             return "\a\n  ERROR: Disk image " + i.image.path +
                    " holds an interrupted exchange; run kedro on it with write access first!\n\n";
         }},
        {"a journal beside an image that cannot be written",
         [](Interrupted& i, ScriptedSystemCalls& calls) {
             i.interrupt(i.identity());
             calls.refuse("open", EACCES);
         },
         [](const Interrupted& i) {
             return "\a\n  ERROR: Disk image " + i.image.path +
                    " holds an interrupted exchange; run kedro on it with write access first!\n\n";
         }},
        {"an image that cannot be written, and no journal",
         [](Interrupted&, ScriptedSystemCalls& calls) { calls.refuse("open", EACCES); },
         [](const Interrupted& i) {
             return "\a\n  Error opening disk image " + i.image.path + " : Permission denied\n\n\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Interrupted interrupted;
        ScriptedSystemCalls calls;
        c.set(interrupted, calls);
        const std::string imageBefore = readWholeFile(interrupted.image.path);
        const bool journalBefore = fileExists(interrupted.journal);
        const Outcome outcome = interrupted.run(calls);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.output, bannerText() + c.message(interrupted));
        EXPECT_EQ(readWholeFile(interrupted.image.path), imageBefore);
        EXPECT_EQ(fileExists(interrupted.journal), journalBefore);
    }
}

// A commit stopped half way: the first half of the sectors that the exchange changes hold
// their new bytes, and the journal holds the originals of all of them.
struct HalfCommitted {
    Interrupted scene;
    std::string after;  // the image as the exchange leaves it
    std::vector<std::uint64_t> changed;  // the sectors it changes

    HalfCommitted() {
        const std::string copy = scene.folder / "copy.img";
        std::filesystem::copy_file(scene.image.path, copy);
        ScriptedSystemCalls calls;
        EXPECT_EQ(scene.runOn(copy, calls).status, 0);
        after = readWholeFile(copy);
        for (std::uint64_t sector = 0; sector * 512 < after.size(); ++sector) {
            if (after.compare(sector * 512, 512, scene.pristine, sector * 512, 512) != 0) changed.push_back(sector);
        }
    }

    void reset() {
        std::string image = scene.pristine;
        Journal kept{scene.identity(), {}};
        for (std::size_t i = 0; i < changed.size(); ++i) {
            const std::uint64_t at = changed[i] * 512;
            kept.records.push_back({at, scene.pristine.substr(at, 512)});
            if (i < changed.size() / 2) image.replace(at, 512, after.substr(at, 512));
        }
        const int fd = ::open(scene.image.path.c_str(), O_WRONLY);
        EXPECT_EQ(::pwrite(fd, image.data(), image.size(), 0), static_cast<ssize_t>(image.size()));
        ::close(fd);
        std::filesystem::remove(scene.journal);
        EXPECT_EQ(writeJournalFile(realSystemCalls(), scene.journal, encodeJournal(kept)), 0);
    }
};

// A run killed before or after each system call of the recovery it makes at open: the
// recovery the next run makes leaves the old image byte for byte, its volume clean, and a
// run then completes the exchange.
TEST(JournalRecoveryCrashPoints, ARunKilledWhileItPutsTheImageBackLeavesItToTheNext) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    HalfCommitted half;
    ASSERT_GE(half.changed.size(), 4u);
    std::size_t recoveryCalls = 0;
    {
        half.reset();
        ScriptedSystemCalls calls;
        const Outcome outcome = half.scene.run(calls);
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        // The recovery's calls are those before the staging folder is made.
        while (calls.calls()[recoveryCalls].name != "makeTemporaryFolder") ++recoveryCalls;
    }
    const Volume& c = half.scene.image.volumes[0];
    std::size_t points = 0;
    for (std::size_t n = 1; n <= recoveryCalls; ++n) {
        for (const auto when : {ScriptedSystemCalls::Fault::StopBefore, ScriptedSystemCalls::Fault::StopAfter}) {
            SCOPED_TRACE("killed " + std::string(when == ScriptedSystemCalls::Fault::StopBefore ? "before" : "after") +
                         " system call " + std::to_string(n));
            half.reset();
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                ScriptedSystemCalls calls;
                calls.plan(n, when);
                half.scene.run(calls);
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(child, &status, 0);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
            ++points;
            {
                const int fd = ::open(half.scene.image.path.c_str(), O_RDWR);
                RawBlockDevice device(fd, half.scene.pristine.size());
                EXPECT_TRUE(recoverImage(realSystemCalls(), device, "disk.img", half.scene.journal, half.scene.identity()).ready);
                ::close(fd);
            }
            EXPECT_FALSE(fileExists(half.scene.journal));
            EXPECT_TRUE(readWholeFile(half.scene.image.path) == half.scene.pristine);
            EXPECT_TRUE(volumeIsClean(half.scene.image, c));
            EXPECT_EQ(fileIn(half.scene.image, c, kServerIn), half.scene.serverBytes);
        }
    }
    // One of them, run to the end: the exchange completes.
    half.reset();
    ScriptedSystemCalls calls;
    EXPECT_EQ(half.scene.run(calls).status, 0);
    EXPECT_EQ(fileIn(half.scene.image, c, kServerIn), expectedTarget(half.scene.loader, half.scene.server));
    EXPECT_TRUE(volumeIsClean(half.scene.image, c));
    std::printf("a run killed at %zu points of its recovery: the old image each time\n", points);
}

}  // namespace
}  // namespace kedro::testing

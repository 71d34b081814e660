// The commit under a rollback journal, and the image put back from one: each system call,
// each read, write and flush of the image, and the read-back failing in turn ends with its
// message, and the image is the old one, or the new one where the exchange stands; a stop
// before or after any system call of a commit or of a recovery leaves, after the next
// run's recovery, the old image or the new one, byte for byte.
#include "platform/disk_image/image_commit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>

#include "platform/disk_image/image_recovery.h"
#include "platform/disk_image/raw_block_device.h"
#include "support/memory_block_device.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

// Must reach past the end of the last range in kWrites, which is sector 40 + 4 = 44. The size
// kSectors * kSector is also what kIdentity and RawImage::identity() give as the size of the disk.
constexpr std::uint64_t kSectors = 64;
constexpr std::uint64_t kSector = BlockDevice::kSectorSize;
const std::string kShown = "dos.img";
// The newline is part of this text, so an expected message that ends in a blank line adds one "\n"
// after kIoError, where the messages that spell out their error end in two.
const std::string kIoError = "Input/output error\n";

// Two seeds one apart differ by 17 at every offset, so an old byte is never equal to the new one
// in the same place and a missed write cannot go unseen. The i / 512 term sets blocks of 512 bytes
// apart, since 512 * 31 is a multiple of 256 and they would otherwise be alike: with seed 1, byte
// 0 is 17 and byte 512 is 18.
std::string pattern(std::uint64_t sectors, unsigned seed) {
    std::string bytes(static_cast<std::size_t>(sectors * kSector), '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + seed * 17 + i / 512) & 0xFF);
    return bytes;
}

// An exchange's writes: the boot sector, two FAT sectors, a folder sector, and clusters
// that were free (no original needed) which the new server file takes.
const std::vector<PendingWrite> kWrites = {
    {0, kSector, true}, {kSector, 2 * kSector, true}, {19 * kSector, kSector, true}, {40 * kSector, 4 * kSector, false}};
// The range without an original has to stay last in kWrites, since this takes back(). The tests
// use it for the bytes that a put back leaves new and for the read-back.
const PendingWrite kServerRange = kWrites.back();

// The three states an image may be found in, each kSectors long. Outside the ranges of kWrites
// they are all equal; inside them `after` differs from `before` at every byte, and `putBack` has
// the new bytes in kServerRange only.
struct Images {
    std::string before = pattern(kSectors, 1);
    std::string after;
    // The old image as a put back leaves it: the clusters that were free keep what was
    // written there, since the FATs put back mark them free again.
    std::string putBack;
    Images() {
        after = before;
        const std::string fresh = pattern(kSectors, 2);
        // Only the listed ranges take the fresh bytes, eight sectors of the 64, so comparing a
        // whole image with `after` also shows up a write that strayed outside them.
        for (const PendingWrite& write : kWrites) {
            after.replace(write.offset, write.length, fresh.substr(write.offset, write.length));
        }
        putBack = before;
        putBack.replace(kServerRange.offset, kServerRange.length, after.substr(kServerRange.offset, kServerRange.length));
    }
    // Both forms count as old because a commit can fail before or after the free clusters were
    // written, and no journal record exists to restore those.
    bool isOld(const std::string& bytes) const { return bytes == before || bytes == putBack; }
};

// The source a platform gives: the new bytes, and the new server file read back through
// the device and compared (`differs` makes it come out otherwise).
CommitSource sourceFor(const Images& images, BlockDevice& device, bool differs = false, std::size_t failNewBytes = 0) {
    // The lambda that counts is not mutable and may be copied along with the source, so the count
    // lives behind a shared pointer and all copies go on with the same one.
    auto asked = std::make_shared<std::size_t>(0);
    CommitSource source;
    source.writes = kWrites;
    // `images` is held by reference here, and `images` and `device` are in readBack, so both must
    // outlive the returned source.
    source.newBytes = [&images, asked, failNewBytes](const PendingWrite& write, std::string& bytes) {
        // The count is raised before it is compared, so requests are numbered from 1 and the
        // default failNewBytes of 0 never matches. With 3, the first two ranges get their bytes
        // and the third gets EIO with `bytes` left as it was.
        if (++*asked == failNewBytes) return EIO;
        bytes = images.after.substr(write.offset, write.length);
        return 0;
    };
    // Two results are kept apart: the return value is an error number for a read that failed, and
    // `same` says whether a read that worked gave the right bytes. `same` is not set when the read
    // fails, so a caller must look at the return value first.
    source.readBack = [&images, &device, differs](bool& same) {
        std::string bytes(kServerRange.length, '\0');
        if (device.read(kServerRange.offset, bytes.data(), bytes.size()) != 0) return device.lastError();
        same = !differs && bytes == images.after.substr(kServerRange.offset, kServerRange.length);
        return 0;
    };
    return source;
}

struct Outcome {
    Platform::Commit commit;
    std::string image;
};

// The order is device number, inode number, size of the disk, as RawImage::identity() fills it
// from stat. The first two numbers are arbitrary here, since the memory device has no file behind
// it; they only have to match between journal and recovery.
const ImageIdentity kIdentity{7, 4242, kSectors * kSector};

// The recovery that the next run makes, with every call working.
Platform::Preparation nextRunRecovers(BlockDevice& device, const std::string& journal,
                                      const ImageIdentity& identity = kIdentity) {
    return recoverImage(realSystemCalls(), device, kShown, journal, identity);
}

std::string putBackLine() { return "  The disk image " + kShown + " was put back as it was before an interrupted exchange.\n"; }

// The run without faults, which also fixes the numbering the failure tests rely on: calls 1 to 4
// write the journal, 5 to 7 flush its folder, 8 is the unlink, and 9 to 11 flush the folder again.
TEST(ImageCommit, WritesTheRangesAndLeavesNoJournal) {
    const Images images;
    TempFolder folder;
    MemoryBlockDevice device(images.before);
    ScriptedSystemCalls calls;
    const Platform::Commit commit =
        commitToImage({calls, device, kShown, folder / "dos.img-journal", kIdentity}, sourceFor(images, device));
    EXPECT_TRUE(commit.done);
    EXPECT_EQ(commit.text, "");
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole images, as EXPECT_EQ
    // would.
    EXPECT_TRUE(device.bytes() == images.after);
    EXPECT_FALSE(fileExists(folder / "dos.img-journal"));
    // The order: journal written and flushed, folder flushed, (the ranges), journal removed, folder flushed.
    std::vector<std::string> names;
    // The image is a MemoryBlockDevice, so its reads and writes do not appear among these names;
    // they are counted by device.callCount() instead.
    for (const SystemCall& call : calls.calls()) names.push_back(call.name + " " + call.file);
    const std::string journal = folder / "dos.img-journal";
    const std::vector<std::string> expected = {"open " + journal, "pwrite " + journal, "fsync " + journal,
                                               "close " + journal, "open " + folder.path, "fsync " + folder.path,
                                               "close " + folder.path, "unlink " + journal, "open " + folder.path,
                                               "fsync " + folder.path, "close " + folder.path};
    EXPECT_EQ(names, expected);
}

// A source without ranges must succeed before anything is touched: not one system call, not even
// for a journal that would be removed again, and no call of the device.
TEST(ImageCommit, NothingToWriteWritesNoJournal) {
    MemoryBlockDevice device(pattern(kSectors, 1));
    ScriptedSystemCalls calls;
    TempFolder folder;
    const Platform::Commit commit = commitToImage({calls, device, kShown, folder / "j", kIdentity}, CommitSource{});
    EXPECT_TRUE(commit.done);
    EXPECT_TRUE(calls.calls().empty());
    EXPECT_EQ(device.callCount(), 0u);
}

TEST(ImageCommit, AJournalThatIsThereAlreadyIsNeverWrittenThrough) {
    const Images images;
    TempFolder folder;
    const std::string journal = folder / "dos.img-journal";
    std::FILE* other = std::fopen((folder / "other").c_str(), "w");
    std::fclose(other);
    // The journal's name is a link to an existing empty file. Opening it in the ordinary way would
    // follow the link and overwrite that file, so the commit has to fail with "File exists" and
    // leave both the image and the link's target as they were.
    ASSERT_EQ(::symlink((folder / "other").c_str(), journal.c_str()), 0);
    MemoryBlockDevice device(images.before);
    const Platform::Commit commit =
        commitToImage({realSystemCalls(), device, kShown, journal, kIdentity}, sourceFor(images, device));
    EXPECT_FALSE(commit.done);
    EXPECT_EQ(commit.text, "\a\n  Error writing journal file " + journal + " : File exists\n\n");
    EXPECT_TRUE(device.bytes() == images.before);
    EXPECT_EQ(readWholeFile(folder / "other"), "");
}

// Each system call of the commit fails in turn.
TEST(ImageCommitFailures, EachSystemCallFailsInTurn) {
    const Images images;
    // Eleven is the number of calls in the fault-free commit above. If the commit gains or loses a
    // system call, this bound and the limits 7 and 8 below have to move with it.
    for (std::size_t n = 1; n <= 11; ++n) {
        SCOPED_TRACE("system call " + std::to_string(n) + " fails");
        TempFolder folder;
        const std::string journal = folder / "dos.img-journal";
        MemoryBlockDevice device(images.before);
        ScriptedSystemCalls calls;
        calls.plan(n, ScriptedSystemCalls::Fault::Fail);
        const Platform::Commit commit = commitToImage({calls, device, kShown, journal, kIdentity}, sourceFor(images, device));
        // Up to here no range has been written, so the commit can simply give up: the image is
        // still `before` itself, not merely one of the old forms, and the partial or unflushed
        // journal is gone.
        if (n <= 7) {  // the journal's write, flush and close, and its folder's flush
            EXPECT_FALSE(commit.done);
            EXPECT_EQ(commit.text, "\a\n  Error writing journal file " + journal + " : " + kIoError + "\n");
            EXPECT_TRUE(device.bytes() == images.before);
            EXPECT_FALSE(fileExists(journal));
        } else if (n == 8) {  // the removal: the journal is made void, and the exchange stands
            // With the new bytes in place, a whole journal left behind would make the next run
            // undo a finished exchange. Voiding it is what allows the commit to report done with
            // only a warning.
            EXPECT_TRUE(commit.done);
            EXPECT_EQ(commit.text, "  WARNING: Journal " + journal + " could not be removed : " + kIoError);
            EXPECT_TRUE(device.bytes() == images.after);
        } else {  // the folder's flush after the removal
            EXPECT_TRUE(commit.done);
            EXPECT_EQ(commit.text, "  WARNING: Folder of " + journal + " could not be flushed : " + kIoError);
            EXPECT_TRUE(device.bytes() == images.after);
        }
        // The empty text matters most for n = 8, where the unlink failed: the voided journal must
        // be cleared away without a put back, and the image checked next must still be the new
        // one.
        EXPECT_EQ(nextRunRecovers(device, journal).text, "");
        EXPECT_TRUE(n <= 7 ? images.isOld(device.bytes()) : device.bytes() == images.after);
        EXPECT_FALSE(fileExists(journal));
    }
}

// The journal's write finds the disk full, or comes up short (and goes on).
TEST(ImageCommitFailures, AJournalWriteThatFindsTheDiskFullOrComesUpShort) {
    const Images images;
    for (const auto fault : {ScriptedSystemCalls::Fault::DiskFull, ScriptedSystemCalls::Fault::Short}) {
        TempFolder folder;
        const std::string journal = folder / "dos.img-journal";
        MemoryBlockDevice device(images.before);
        ScriptedSystemCalls calls;
        // Call 2 in the order checked by WritesTheRangesAndLeavesNoJournal. A short write is not
        // an error: the rest of the journal has to follow in further calls, and the commit then
        // ends as usual.
        calls.plan(2, fault);  // the journal's pwrite
        const Platform::Commit commit = commitToImage({calls, device, kShown, journal, kIdentity}, sourceFor(images, device));
        if (fault == ScriptedSystemCalls::Fault::DiskFull) {
            EXPECT_FALSE(commit.done);
            EXPECT_EQ(commit.text, "\a\n  Error writing journal file " + journal + " : No space left on device\n\n");
            EXPECT_TRUE(device.bytes() == images.before);
        } else {
            EXPECT_TRUE(commit.done) << commit.text;
            EXPECT_TRUE(device.bytes() == images.after);
        }
        // Holds for both faults: after a full disk the partial journal is cleared away, and after
        // a short write the finished commit removes it.
        EXPECT_FALSE(fileExists(journal));
    }
}

// The journal cannot be removed, and each call that makes it void fails in turn: the next
// run puts the image back, as the message says. (A close that fails after the flush does
// not undo it: test 12 below.)
TEST(ImageCommitFailures, AJournalThatCanBeNeitherRemovedNorMadeVoid) {
    const Images images;
    // The refused unlink is still call 8, so the voiding begins at call 9. Failing any of 9 to 11
    // leaves a journal that the next run takes for whole.
    for (std::size_t n = 9; n <= 11; ++n) {
        SCOPED_TRACE("system call " + std::to_string(n) + " of the voiding fails");
        TempFolder folder;
        const std::string journal = folder / "dos.img-journal";
        MemoryBlockDevice device(images.before);
        ScriptedSystemCalls calls;
        calls.refuse("unlink", EACCES);
        calls.plan(n, ScriptedSystemCalls::Fault::Fail);
        const Platform::Commit commit = commitToImage({calls, device, kShown, journal, kIdentity}, sourceFor(images, device));
        // Not done, although the image holds all the new bytes: the result follows what the next
        // run will make of the image, and with the journal still valid that is the old one.
        EXPECT_FALSE(commit.done);
        EXPECT_EQ(commit.text, "\a\n  Error removing journal file " + journal +
                                   " : Permission denied\n  The next run of kedro on this image will put it back as it "
                                   "was.\n\n");
        EXPECT_TRUE(device.bytes() == images.after);
        // This recovery uses the real system calls, so the refusal of unlink does not reach it and
        // the journal can be removed at last.
        EXPECT_EQ(nextRunRecovers(device, journal).text, putBackLine());
        EXPECT_TRUE(device.bytes() == images.putBack);
        EXPECT_FALSE(fileExists(journal));
    }
    TempFolder folder;
    const std::string journal = folder / "dos.img-journal";
    MemoryBlockDevice device(images.before);
    ScriptedSystemCalls calls;
    calls.refuse("unlink", EACCES);
    // Call 12 comes after the voiding has been flushed, so its failure changes nothing on the
    // disk. The exchange stands, only the removal is warned about, and the next run stays silent.
    calls.plan(12, ScriptedSystemCalls::Fault::Fail);
    const Platform::Commit commit = commitToImage({calls, device, kShown, journal, kIdentity}, sourceFor(images, device));
    EXPECT_TRUE(commit.done);
    EXPECT_EQ(commit.text, "  WARNING: Journal " + journal + " could not be removed : Permission denied\n");
    EXPECT_EQ(nextRunRecovers(device, journal).text, "");
    EXPECT_TRUE(device.bytes() == images.after);
}

// Each read, write and flush of the image fails in turn: 3 reads of originals, 4 writes,
// 1 flush, 1 read-back.
TEST(ImageCommitFailures, EachCallOfTheImageFailsInTurn) {
    const Images images;
    {
        MemoryBlockDevice device(images.before);
        TempFolder folder;
        ASSERT_TRUE(commitToImage({realSystemCalls(), device, kShown, folder / "j", kIdentity}, sourceFor(images, device)).done);
        // Pins the count that the loop below runs through. Without it, an added device call would
        // be left untested without notice.
        ASSERT_EQ(device.callCount(), 9u);
    }
    for (std::size_t n = 1; n <= 9; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " of the image fails");
        TempFolder folder;
        const std::string journal = folder / "dos.img-journal";
        MemoryBlockDevice device(images.before);
        // Only the n-th call fails and later ones work, so the put back made within the same
        // commit can succeed. The next test covers the case where it cannot.
        device.failCall(n);
        const Platform::Commit commit =
            commitToImage({realSystemCalls(), device, kShown, journal, kIdentity}, sourceFor(images, device));
        EXPECT_FALSE(commit.done);
        if (n <= 3) {  // the originals could not be read: nothing is written
            EXPECT_EQ(commit.text, "\a\n  Error writing journal file " + journal + " : " + kIoError + "\n");
        } else {
            // Calls 4 to 9 share this message. A read-back that fails as a read, call 9, is
            // therefore reported like a failed write, and not with the text for a file that
            // differs.
            EXPECT_EQ(commit.text, "\a\n  Error writing disk image " + kShown + " : " + kIoError +
                                       "  The disk image has been put back as it was; nothing was changed.\n\n");
        }
        EXPECT_TRUE(images.isOld(device.bytes()));
        EXPECT_FALSE(fileExists(journal));
    }
}

// Every call from the n-th on fails: the write fails, and putting back fails too.
TEST(ImageCommitFailures, AWriteThatFailsAndAPutBackThatFailsToo) {
    const Images images;
    // Starts at 4 because calls 1 to 3 read the originals; a failure there ends the commit before
    // any range is written, with nothing to put back.
    for (std::size_t n = 4; n <= 9; ++n) {
        SCOPED_TRACE("calls of the image fail from the " + std::to_string(n) + "th");
        TempFolder folder;
        const std::string journal = folder / "dos.img-journal";
        MemoryBlockDevice device(images.before);
        CommitSource source = sourceFor(images, device);
        // From the n-th call on the device fails: a wrapper counts the calls.
        struct Failing final : BlockDevice {
            MemoryBlockDevice& inner;
            std::size_t from, count = 0;
            Failing(MemoryBlockDevice& d, std::size_t f) : inner(d), from(f) {}
            // Every call is counted, also the failed ones, so once the limit is reached nothing
            // works again. With from = 4, calls 1, 2 and 3 pass and the fourth and all later ones
            // give -1.
            bool ok() { return ++count < from; }
            std::uint64_t size() const override { return inner.size(); }
            int read(std::uint64_t o, void* b, std::size_t c) override { return ok() ? inner.read(o, b, c) : -1; }
            int write(std::uint64_t o, const void* b, std::size_t c) override { return ok() ? inner.write(o, b, c) : -1; }
            int flush() override { return ok() ? inner.flush() : -1; }
            int lastError() const override { return EIO; }
        } failing(device, n);
        // The source made above reads back through `device` and would get round the wrapper. It
        // has to go through `failing`, or with n = 9 the read-back would work and the commit would
        // succeed.
        source.readBack = sourceFor(images, failing).readBack;
        const Platform::Commit commit = commitToImage({realSystemCalls(), failing, kShown, journal, kIdentity}, source);
        EXPECT_FALSE(commit.done);
        EXPECT_EQ(commit.text, "\a\n  Error writing disk image " + kShown + " : " + kIoError +
                                   "  The next run of kedro on this image will put it back as it was.\n\n");
        // Recovery is given the inner device, which never failed itself, as if the fault had
        // passed by the next run. The journal must have been kept for this to work.
        EXPECT_EQ(nextRunRecovers(device, journal).text, putBackLine());
        EXPECT_TRUE(images.isOld(device.bytes()));
        EXPECT_FALSE(fileExists(journal));
    }
}

TEST(ImageCommitFailures, NewBytesThatCannotBeHadPutTheImageBack) {
    const Images images;
    // One request for each range, so n runs from 1 to 4. The error comes from the source and not
    // from the device, yet it must lead to the same put back and the same message.
    for (std::size_t n = 1; n <= kWrites.size(); ++n) {
        TempFolder folder;
        MemoryBlockDevice device(images.before);
        const Platform::Commit commit = commitToImage({realSystemCalls(), device, kShown, folder / "j", kIdentity},
                                                      sourceFor(images, device, false, n));
        EXPECT_EQ(commit.text, "\a\n  Error writing disk image " + kShown + " : " + kIoError +
                                   "  The disk image has been put back as it was; nothing was changed.\n\n");
        EXPECT_TRUE(images.isOld(device.bytes()));
    }
}

// Here every read works and only the comparison fails, which gives a message of its own without a
// system error text. The commit must treat it as a failure all the same and restore the originals.
TEST(ImageCommitFailures, AReadBackThatDiffersPutsTheImageBack) {
    const Images images;
    TempFolder folder;
    MemoryBlockDevice device(images.before);
    const Platform::Commit commit = commitToImage({realSystemCalls(), device, kShown, folder / "dos.img-journal", kIdentity},
                                                  sourceFor(images, device, true));
    EXPECT_FALSE(commit.done);
    EXPECT_EQ(commit.text, "\a\n  ERROR: The new Server file read back from disk image " + kShown +
                               " differs from the one written; the image has been put back.\n\n");
    EXPECT_TRUE(images.isOld(device.bytes()));
    EXPECT_FALSE(fileExists(folder / "dos.img-journal"));
}

// The image after a stop that left the new bytes and the whole journal.
struct Interrupted {
    Images images;
    TempFolder folder;
    // The initializer uses `folder`, so `folder` has to be declared first.
    std::string journal = folder / "dos.img-journal";
    // Another identity than kIdentity gives a journal that belongs to some other image. The write
    // is checked with EXPECT because the ASSERT macros return from the function, which a
    // constructor does not allow.
    Interrupted(const ImageIdentity& identity = kIdentity) {
        Journal kept{identity, {}};
        for (const PendingWrite& write : kWrites) {
            // Three records result, for sector 0, sectors 1 and 2, and sector 19. Sectors 40 to 43
            // have none, which is why they keep the new bytes after a recovery.
            if (write.needsOriginal) kept.records.push_back({write.offset, images.before.substr(write.offset, write.length)});
        }
        EXPECT_EQ(writeJournalFile(realSystemCalls(), journal, encodeJournal(kept)), 0);
    }
};

TEST(ImageRecovery, PutsBackExactlyTheOriginalBytes) {
    Interrupted interrupted;
    MemoryBlockDevice device(interrupted.images.after);
    // What no record covers stays as it is: the clusters that were free.
    std::string expected = interrupted.images.before;
    expected.replace(kServerRange.offset, kServerRange.length,
                     interrupted.images.after.substr(kServerRange.offset, kServerRange.length));
    const Platform::Preparation recovered = nextRunRecovers(device, interrupted.journal);
    EXPECT_TRUE(recovered.ready);
    EXPECT_EQ(recovered.text, putBackLine());
    EXPECT_TRUE(device.bytes() == expected);
    EXPECT_FALSE(fileExists(interrupted.journal));
}

TEST(ImageRecovery, AJournalOfAnotherImageChangesNothing) {
    // Each identity differs from kIdentity in one field only: device number, inode number, then
    // size. A check that left out any one of the three would fail here.
    for (const ImageIdentity& other : {ImageIdentity{8, 4242, kSectors * kSector}, ImageIdentity{7, 4243, kSectors * kSector},
                                       ImageIdentity{7, 4242, kSectors * kSector * 2}}) {
        Interrupted interrupted(other);
        MemoryBlockDevice device(interrupted.images.after);
        const Platform::Preparation recovered = nextRunRecovers(device, interrupted.journal);
        EXPECT_FALSE(recovered.ready);
        EXPECT_EQ(recovered.text, "\a\n  ERROR: Journal " + interrupted.journal +
                                      " belongs to another disk image; nothing was changed.\n\n");
        EXPECT_TRUE(device.bytes() == interrupted.images.after);
        // The journal may be the only copy of the other image's originals, so it must stay, and
        // the run may not go on.
        EXPECT_TRUE(fileExists(interrupted.journal));
    }
}

TEST(ImageRecovery, AJournalCutOffWhileItWasWrittenIsRemovedAndNothingIsSaid) {
    Interrupted interrupted;
    const std::string whole = readWholeFile(interrupted.journal);
    // An empty file, a part of the header, a length of exactly the header with no records, and
    // everything but the last byte. The last one shows that a loss of a single byte is noticed.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, kJournalHeaderSize, whole.size() - 1}) {
        // A file in the journal's place has to go before a new one is written. In later rounds the
        // recovery has already removed it, and this call then fails without harm.
        std::remove(interrupted.journal.c_str());
        ASSERT_EQ(writeJournalFile(realSystemCalls(), interrupted.journal, whole.substr(0, length)), 0);
        // The device holds the old image because a commit writes no range before its journal is
        // complete. A cut-off journal therefore means there is nothing to put back, and removing
        // it loses nothing.
        MemoryBlockDevice device(interrupted.images.before);
        const Platform::Preparation recovered = nextRunRecovers(device, interrupted.journal);
        EXPECT_TRUE(recovered.ready);
        EXPECT_EQ(recovered.text, "");
        EXPECT_TRUE(device.bytes() == interrupted.images.before);
        EXPECT_FALSE(fileExists(interrupted.journal));
    }
}

// Longer than a journal of every sector of the disk: not read, nor removed.
TEST(ImageRecovery, AJournalLongerThanAnyOfThisDiskIsLeftAlone) {
    Interrupted interrupted;
    std::remove(interrupted.journal.c_str());
    // One byte above the limit is the smallest length that must be refused. The limit follows from
    // the size of the disk.
    const std::size_t longest = static_cast<std::size_t>(longestJournalFor(kIdentity.diskSize));
    ASSERT_EQ(writeJournalFile(realSystemCalls(), interrupted.journal, std::string(longest + 1, 'J')), 0);
    MemoryBlockDevice device(interrupted.images.after);
    const Platform::Preparation recovered = nextRunRecovers(device, interrupted.journal);
    EXPECT_FALSE(recovered.ready);
    EXPECT_EQ(recovered.text, "\a\n  Error putting back disk image " + kShown + " from journal " + interrupted.journal +
                                  " : File too large\n\n");
    EXPECT_TRUE(fileExists(interrupted.journal));
    EXPECT_TRUE(device.bytes() == interrupted.images.after);
}

// Each system call and each call of the image in a recovery fails in turn: the run ends
// with the message, and the recovery of the run after it puts the image back.
TEST(ImageRecoveryFailures, EachCallFailsInTurn) {
    // Counted in a run without faults, so the loop follows the recovery when its number of calls
    // changes; the two assertions below keep the counts from becoming too small to mean anything.
    std::size_t systemCalls = 0, imageCalls = 0;
    {
        Interrupted interrupted;
        MemoryBlockDevice device(interrupted.images.after);
        ScriptedSystemCalls calls;
        ASSERT_EQ(recoverImage(calls, device, kShown, interrupted.journal, kIdentity).text, putBackLine());
        systemCalls = calls.calls().size();
        imageCalls = device.callCount();
    }
    ASSERT_GE(systemCalls, 8u);
    ASSERT_EQ(imageCalls, 4u);
    // One number runs through both kinds of call, system calls first. With 8 system calls, n = 8
    // would fail the last of them and n = 9 the first call of the device.
    for (std::size_t n = 1; n <= systemCalls + imageCalls; ++n) {
        SCOPED_TRACE("call " + std::to_string(n) + " fails");
        Interrupted interrupted;
        MemoryBlockDevice device(interrupted.images.after);
        ScriptedSystemCalls calls;
        if (n <= systemCalls) {
            calls.plan(n, ScriptedSystemCalls::Fault::Fail);
        } else {
            device.failCall(n - systemCalls);
        }
        const Platform::Preparation recovered = recoverImage(calls, device, kShown, interrupted.journal, kIdentity);
        // Any failure stops the run, even one after all the originals are back, such as the flush
        // of the folder.
        EXPECT_FALSE(recovered.ready);
        EXPECT_EQ(recovered.text, "\a\n  Error putting back disk image " + kShown + " from journal " + interrupted.journal +
                                      " : " + kIoError + "\n");
        const std::string said = nextRunRecovers(device, interrupted.journal).text;
        // A failure after the journal went (its folder's flush) leaves nothing to put back.
        EXPECT_TRUE(said == putBackLine() || (said.empty() && !fileExists(interrupted.journal))) << said;
        EXPECT_FALSE(fileExists(interrupted.journal));
        std::string expected = interrupted.images.before;
        expected.replace(kServerRange.offset, kServerRange.length,
                         interrupted.images.after.substr(kServerRange.offset, kServerRange.length));
        // The same bytes are expected wherever the first recovery broke off, because writing the
        // originals again over a partly restored image gives the same result.
        EXPECT_TRUE(device.bytes() == expected);
    }
}

// A raw image in a real file; a child process commits (or recovers) and is killed before
// or after one of its system calls.
struct RawImage {
    Images images;
    TempFolder folder;
    std::string path = folder / "dos.img", journal = folder / "dos.img-journal";
    RawImage() {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(images.before.data(), 1, images.before.size(), file);
        std::fclose(file);
    }
    // Device and inode come from the real file, so a journal written by the child matches when the
    // parent recovers. That holds only while the file is rewritten in place and not replaced by a
    // new one.
    ImageIdentity identity() const {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), kSectors * kSector};
    }
    Platform::Commit commit(SystemCalls& calls) const {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // The device is handed the same `calls` as the commit, so what it does through them
        // becomes a point to be killed at. The open, stat and close made here go straight to the
        // system and are not counted.
        RawBlockDevice device(fd, kSectors * kSector, calls);
        const Platform::Commit done = commitToImage({calls, device, kShown, journal, identity()}, sourceFor(images, device));
        ::close(fd);
        return done;
    }
    Platform::Preparation recover(SystemCalls& calls) const {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        RawBlockDevice device(fd, kSectors * kSector, calls);
        const Platform::Preparation done = recoverImage(calls, device, kShown, journal, identity());
        ::close(fd);
        return done;
    }
};

const char* whenText(ScriptedSystemCalls::Fault when) {
    return when == ScriptedSystemCalls::Fault::StopBefore ? "before" : "after";
}

// Runs `step` in a child killed at its n-th system call; gives whether it was killed.
template <typename Step>
bool killedAt(std::size_t n, ScriptedSystemCalls::Fault when, Step step) {
    // The child works on the same files as the parent. Being killed loses its memory but not what
    // it had already written to files, so this stands for a stopped process, not for a power cut.
    // The child must end in _exit: returning would let it carry on with the tests beside the
    // parent.
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedSystemCalls calls;
        calls.plan(n, when);
        step(calls);
        ::_exit(0);
    }
    // Zero reads as a normal exit, so a wait that fails gives false, as does a step that finishes
    // before its n-th call.
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

TEST(ImageCommitCrashPoints, KilledAtAnySystemCallTheNextRunFindsTheOldImageOrTheNewOne) {
    std::size_t callCount = 0;
    {
        RawImage image;
        ScriptedSystemCalls calls;
        ASSERT_TRUE(image.commit(calls).done);
        ASSERT_TRUE(readWholeFile(image.path) == image.images.after);
        // Includes the calls made for the image as well as those for the journal, and is taken
        // from a commit that ran to its end.
        callCount = calls.calls().size();
    }
    std::size_t old = 0, fresh = 0;
    for (std::size_t n = 1; n <= callCount; ++n) {
        for (const auto when : {ScriptedSystemCalls::Fault::StopBefore, ScriptedSystemCalls::Fault::StopAfter}) {
            SCOPED_TRACE("killed " + std::string(whenText(when)) + " system call " + std::to_string(n));
            RawImage image;
            // Asserts that the child really died at this point; otherwise the checks below would
            // pass on an ordinary finished commit.
            ASSERT_TRUE(killedAt(n, when, [&](ScriptedSystemCalls& calls) { image.commit(calls); }));
            const Platform::Preparation recovered = image.recover(realSystemCalls());
            EXPECT_TRUE(recovered.ready) << recovered.text;
            EXPECT_FALSE(fileExists(image.journal));
            const std::string now = readWholeFile(image.path);
            EXPECT_TRUE(image.images.isOld(now) || now == image.images.after);
            (now == image.images.after ? fresh : old) += 1;
            // Finding the new image together with a put back message would mean that the recovery
            // claimed to restore something it did not.
            if (now == image.images.after) {
                EXPECT_EQ(recovered.text, "") << "the new image only once the journal is gone";
            }
        }
    }
    std::printf("commit killed at %zu points: %zu times the old image, %zu times the new one\n", 2 * callCount, old,
                fresh);
    // Both outcomes have to occur: a kill before call 1 leaves the old image, and one after the
    // last call leaves the new one. A count of zero would mean that the loop did not span the
    // moment at which the commit takes effect.
    EXPECT_GT(old, 0u);
    EXPECT_GT(fresh, 0u);
}

TEST(ImageRecoveryCrashPoints, KilledAtAnySystemCallTheNextRecoveryPutsTheImageBack) {
    // The old image's bytes where a record covers them; the free clusters keep the new ones.
    const auto interruptedImage = [](const RawImage& image) {
        // Mode "r+b" writes over the existing file and keeps its inode, on which image.identity()
        // and the journal below depend.
        std::FILE* file = std::fopen(image.path.c_str(), "r+b");
        std::fwrite(image.images.after.data(), 1, image.images.after.size(), file);
        std::fclose(file);
        Journal kept{image.identity(), {}};
        for (const PendingWrite& write : kWrites) {
            if (write.needsOriginal) kept.records.push_back({write.offset, image.images.before.substr(write.offset, write.length)});
        }
        EXPECT_EQ(writeJournalFile(realSystemCalls(), image.journal, encodeJournal(kept)), 0);
        std::string expected = image.images.before;
        expected.replace(kServerRange.offset, kServerRange.length,
                         image.images.after.substr(kServerRange.offset, kServerRange.length));
        // Returned instead of stored so that each round compares with bytes worked out apart from
        // the recovery.
        return expected;
    };
    std::size_t callCount = 0;
    {
        RawImage image;
        const std::string expected = interruptedImage(image);
        ScriptedSystemCalls calls;
        ASSERT_EQ(image.recover(calls).text, putBackLine());
        ASSERT_TRUE(readWholeFile(image.path) == expected);
        callCount = calls.calls().size();
    }
    for (std::size_t n = 1; n <= callCount; ++n) {
        for (const auto when : {ScriptedSystemCalls::Fault::StopBefore, ScriptedSystemCalls::Fault::StopAfter}) {
            SCOPED_TRACE("killed " + std::string(whenText(when)) + " system call " + std::to_string(n));
            RawImage image;
            const std::string expected = interruptedImage(image);
            ASSERT_TRUE(killedAt(n, when, [&](ScriptedSystemCalls& calls) { image.recover(calls); }));
            // Only `ready` is checked, not the text: if the child was killed after it removed the
            // journal, this second recovery finds nothing to do and has no put back to report.
            EXPECT_TRUE(image.recover(realSystemCalls()).ready);
            EXPECT_FALSE(fileExists(image.journal));
            // The originals may have been written once, partly or twice by now, and the image must
            // come out the same in each case.
            EXPECT_TRUE(readWholeFile(image.path) == expected);
        }
    }
    std::printf("recovery killed at %zu points: the image put back each time\n", 2 * callCount);
}

}  // namespace
}  // namespace kedro::testing

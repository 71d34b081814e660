// Every call of the host files keeps its line in platform/disk_image/host_file.h, on each
// side that instantiates this suite (linux/linux_host_files_test.cpp,
// windows/win32_host_files_test.cpp).
#include "platform/host_files_contract.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace kedro::testing {
namespace {

// The bytes of `file` from 0, as many as `count` asks for.
std::string readAll(HostFile& file, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    EXPECT_EQ(file.readAt(0, bytes.data(), count, got), 0);
    // Cut to what arrived, so a short read compares as a shorter string and not as one padded with
    // zeros.
    bytes.resize(got);
    return bytes;
}

// Bytes that climb by 7 or 8 a step, so data read from the wrong place differs: seed 1 begins 0,
// 8, 15, 23. The run repeats after 1024 bytes (1024 * 31 / 4 is 31 * 256), so pieces whose places
// must be told apart should not lie a multiple of 1024 apart.
std::string pattern(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + seed) >> 2);
    return bytes;
}

}  // namespace

// Outputs start with known values, so the case checks the error and also that a failed call leaves
// its outputs alone.
TEST_P(HostFilesContract, EachCallOnANameThatIsNotThereGivesENOENT) {
    const std::string missing = path("MISSING.IMG");
    const std::string inMissingFolder = path("NOFOLDER/NEW");  // Win32 takes a slash too
    std::unique_ptr<HostFile> file;
    std::string resolved = "untouched";
    // A braced list is evaluated from left to right, so the calls run in the order written. They
    // share one file pointer, and a single null check after them covers the four that could set
    // it.
    const std::vector<std::pair<const char*, int>> results = {
        {"openImage exchange", files().openImage(missing, ImageOpening::Exchange, file)},
        {"openImage inspection", files().openImage(missing, ImageOpening::Inspection, file)},
        {"openExisting", files().openExisting(missing, file)},
        {"createNew in a missing folder", files().createNew(inMissingFolder, file)},
        {"rename", files().rename(missing, path("OTHER.IMG"))},
        {"remove", files().remove(missing)},
        {"resolve", files().resolve(missing, resolved)},
        {"mayWrite", files().mayWrite(missing)},
    };
    for (const auto& [call, result] : results) EXPECT_EQ(result, ENOENT) << call;
    EXPECT_FALSE(file);
    EXPECT_EQ(resolved, "untouched");
    // A rename that failed must not have made its target either.
    EXPECT_FALSE(place().bytesOf("OTHER.IMG"));

    // What is not there is no failure of entryAt: it says so.
    HostEntry entry{HostEntry::Kind::Other, 9};
    EXPECT_EQ(files().entryAt(missing, entry), 0);
    // The entry went in as Other with 9 links, so both checks fail unless entryAt writes both
    // fields.
    EXPECT_EQ(entry.kind, HostEntry::Kind::Missing);
    EXPECT_EQ(entry.links, 0u);
}

// The refusals matter as much as the read: a folder, a link and a FIFO must each come back at once
// with an error and no file.
TEST_P(HostFilesContract, OpenExistingReadsARegularFileAndRefusesAnythingElseWithoutWaiting) {
    const std::string bytes = pattern(5000, 1);
    place().put("JOURNAL", bytes);
    std::unique_ptr<HostFile> file;
    ASSERT_EQ(files().openExisting(path("JOURNAL"), file), 0);
    ASSERT_TRUE(file);
    std::uint64_t length = 0;
    EXPECT_EQ(file->length(length), 0);
    EXPECT_EQ(length, bytes.size());
    // Short only at the end.
    EXPECT_EQ(readAll(*file, 8000), bytes);
    char tail[100];
    std::size_t got = 99;
    // Only 50 of the 5000 bytes lie past 4950, so a read of 100 gives 50 and still returns 0. The
    // count starts at 99 so that a call which never sets it is noticed.
    EXPECT_EQ(file->readAt(4950, tail, sizeof tail, got), 0);
    EXPECT_EQ(std::string(tail, got), bytes.substr(4950));
    // Let go here, or the null checks in the loop below could be looking at the journal's handle
    // instead of at a refused open.
    file.reset();

    struct Refusal {
        std::string name;
        // A list, because a system may refuse the same thing in more than one way; one match is
        // enough.
        std::vector<int> errors;
    };
    std::vector<Refusal> refusals;
    place().makeFolder("FOLDER");
    refusals.push_back({"FOLDER", {EISDIR}});
    if (has().symbolicLinks) {
        // The link's own name comes first, then what it points to. The target is a good regular
        // file, so ELOOP can only be about the link: openExisting does not follow one, while
        // openImage does.
        place().makeSymbolicLink("LINK", "JOURNAL");
        refusals.push_back({"LINK", {ELOOP}});
    }
    if (has().fifos) {
        // No writer ever comes: an open that waited for one would never return.
        place().makeFifo("FIFO");
        refusals.push_back({"FIFO", {ENXIO, EINVAL}});
    }
    for (const Refusal& refusal : refusals) {
        const int result = files().openExisting(path(refusal.name), file);
        EXPECT_NE(std::find(refusal.errors.begin(), refusal.errors.end(), result), refusal.errors.end())
            << refusal.name << " gave " << result;
        EXPECT_FALSE(file) << refusal.name;
    }
    EXPECT_EQ(place().bytesOf("JOURNAL"), bytes);
}

// Unlike openExisting, openImage follows a symbolic link. What the name leads to must still be a
// regular file, whichever opening is asked for.
TEST_P(HostFilesContract, AnImageIsARegularFileReachedThroughItsLinks) {
    const std::string bytes = pattern(4096, 2);
    place().put("DISK.IMG", bytes);
    place().makeFolder("FOLDER.IMG");
    std::unique_ptr<HostFile> file;
    EXPECT_EQ(files().openImage(path("FOLDER.IMG"), ImageOpening::Inspection, file), EISDIR);
    EXPECT_EQ(files().openImage(path("FOLDER.IMG"), ImageOpening::Exchange, file), EISDIR);
    if (has().fifos) {
        place().makeFifo("FIFO.IMG");
        EXPECT_EQ(files().openImage(path("FIFO.IMG"), ImageOpening::Inspection, file), EINVAL);
        EXPECT_EQ(files().openImage(path("FIFO.IMG"), ImageOpening::Exchange, file), EINVAL);
    }
    EXPECT_FALSE(file);
    // Without symbolic links the plain name takes the link's place, so the open and the read below
    // run on every system.
    const std::string name = has().symbolicLinks ? "LINK.IMG" : "DISK.IMG";
    if (has().symbolicLinks) place().makeSymbolicLink("LINK.IMG", "DISK.IMG");
    ASSERT_EQ(files().openImage(path(name), ImageOpening::Exchange, file), 0);
    EXPECT_EQ(readAll(*file, 4096), bytes);
}

// Files, folders and dangling links all count as taken names. The second half then checks that a
// new file can be written, flushed and read through one handle.
TEST_P(HostFilesContract, CreateNewNeverTakesANameThatExists) {
    const std::string old = pattern(700, 3);
    place().put("JOURNAL", old);
    place().makeFolder("FOLDER");
    std::unique_ptr<HostFile> file;
    EXPECT_EQ(files().createNew(path("JOURNAL"), file), EEXIST);
    EXPECT_EQ(files().createNew(path("FOLDER"), file), EEXIST);
    if (has().symbolicLinks) {
        // Not even a link to nothing: the file it names would be made.
        place().makeSymbolicLink("DANGLING", "NOWHERE");
        EXPECT_EQ(files().createNew(path("DANGLING"), file), EEXIST);
        // Had the link been followed, NOWHERE would now exist.
        EXPECT_FALSE(place().bytesOf("NOWHERE"));
    }
    EXPECT_FALSE(file);
    EXPECT_EQ(place().bytesOf("JOURNAL"), old);

    ASSERT_EQ(files().createNew(path("NEW"), file), 0);
    const std::string bytes = pattern(1500, 4);
    EXPECT_EQ(file->writeAt(0, bytes.data(), 1000), 0);
    // The second piece begins exactly where the first ended, so a write that ignored its offset
    // would spoil the first 500 bytes.
    EXPECT_EQ(file->writeAt(1000, bytes.data() + 1000, 500), 0);
    EXPECT_EQ(file->flush(), 0);
    // Asks for 2000 bytes of a file of 1500, so bytes too many would show as well as bytes
    // missing.
    EXPECT_EQ(readAll(*file, 2000), bytes);
    file.reset();
    EXPECT_EQ(place().bytesOf("NEW"), bytes);
}

TEST_P(HostFilesContract, AnExchangeSharesTheImageWithNoOtherAndAnInspectionWithReadersAlone) {
    place().put("DISK.IMG", pattern(8192, 5));
    const std::string image = path("DISK.IMG");
    constexpr auto kExchange = ImageOpening::Exchange;
    constexpr auto kInspection = ImageOpening::Inspection;
    struct Pair {
        const char* name;
        ImageOpening first, second;
        int secondGives;
    };
    // All four orders of the two openings. Only two inspections get on together; the mixed pair is
    // tried both ways round because the refusal must not depend on who came first.
    const Pair pairs[] = {
        {"exchange, exchange", kExchange, kExchange, EBUSY},
        {"inspection, inspection", kInspection, kInspection, 0},
        {"exchange, inspection", kExchange, kInspection, EBUSY},
        {"inspection, exchange", kInspection, kExchange, EBUSY},
    };
    for (const Pair& pair : pairs) {
        std::unique_ptr<HostFile> first, second;
        ASSERT_EQ(files().openImage(image, pair.first, first), 0) << pair.name;
        EXPECT_EQ(files().openImage(image, pair.second, second), pair.secondGives) << pair.name;
        // A handle must come with success and only with success.
        EXPECT_EQ(second != nullptr, pair.secondGives == 0) << pair.name;
        // Both handles have to go before the exchange below: after two inspections, either one
        // left open would refuse it.
        second.reset();
        // Closed, the first lets go of the image: an exchange may have it.
        first.reset();
        // Opened into second, which dies at the end of the round, so the next pair finds the image
        // free.
        EXPECT_EQ(files().openImage(image, kExchange, second), 0) << pair.name;
    }
    // An emulator that writes the image refuses both.
    const std::shared_ptr<void> emulator = place().writtenByAnEmulator("DISK.IMG");
    std::unique_ptr<HostFile> file;
    // The emulator's hold lasts as long as the shared pointer, here to the end of the test, so
    // even an inspection, which shares with readers, is refused.
    EXPECT_EQ(files().openImage(image, kExchange, file), EBUSY);
    EXPECT_EQ(files().openImage(image, kInspection, file), EBUSY);
    EXPECT_FALSE(file);
    EXPECT_EQ(place().bytesOf("DISK.IMG"), pattern(8192, 5));
}

TEST_P(HostFilesContract, CutToShortensWhatTheRunMadeLongerAndNeverLengthens) {
    const std::string bytes = pattern(10000, 6);
    place().put("DISK.IMG", bytes);
    std::unique_ptr<HostFile> image;
    ASSERT_EQ(files().openImage(path("DISK.IMG"), ImageOpening::Exchange, image), 0);
    const std::string grown = pattern(3000, 7);
    // Writing 3000 bytes at 10500 leaves a gap of 500 after the old end and makes the length
    // 13500, the 3500 extra checked below.
    ASSERT_EQ(image->writeAt(bytes.size() + 500, grown.data(), grown.size()), 0);
    std::uint64_t length = 0;
    EXPECT_EQ(image->length(length), 0);
    EXPECT_EQ(length, bytes.size() + 3500);
    // One byte past the end, 13501, is enough to be refused, and the length read next must still
    // be 13500.
    EXPECT_EQ(image->cutTo(length + 1), EINVAL);
    EXPECT_EQ(image->length(length), 0);
    EXPECT_EQ(length, bytes.size() + 3500);
    EXPECT_EQ(image->cutTo(bytes.size()), 0);
    EXPECT_EQ(image->length(length), 0);
    EXPECT_EQ(length, bytes.size());
    image.reset();
    // The cut must stop exactly at the old end, with the first 10000 bytes as they were.
    EXPECT_EQ(place().bytesOf("DISK.IMG"), bytes);
}

TEST_P(HostFilesContract, OffsetsPastFourGibibytesAreTheirOwn) {
    place().put("DISK.IMG", "head");
    std::unique_ptr<HostFile> image;
    ASSERT_EQ(files().openImage(path("DISK.IMG"), ImageOpening::Exchange, image), 0);
    // 5 GiB + 17 needs more than 32 bits; cut down to 32 it would name 1 GiB + 17.
    constexpr std::uint64_t kFar = (std::uint64_t{5} << 30) + 17;
    ASSERT_EQ(image->writeAt(kFar, "far", 3), 0);
    char back[8] = {};
    std::size_t got = 0;
    EXPECT_EQ(image->readAt(kFar - 1, back, sizeof back, got), 0);
    // The read starts one byte early, in the gap that was never written, which reads as zero. Four
    // of the eight bytes asked for exist. The expected string is given its length because it
    // begins with a zero byte.
    EXPECT_EQ(std::string(back, got), std::string("\0far", 4));
    EXPECT_EQ(readAll(*image, 4), "head");
    // Cuts from beyond 4 GiB down to the first four bytes, so the huge length does not stay in the
    // test's folder.
    EXPECT_EQ(image->cutTo(4), 0);
}

TEST_P(HostFilesContract, RenameNeverReplacesAndRemoveTakesOneName) {
    place().put("JOURNAL.NEW", "new");
    place().put("JOURNAL", "old");
    // A plain POSIX rename would replace JOURNAL without a word; here the call must fail and leave
    // both files as they were.
    EXPECT_EQ(files().rename(path("JOURNAL.NEW"), path("JOURNAL")), EEXIST);
    EXPECT_EQ(place().bytesOf("JOURNAL.NEW"), "new");
    EXPECT_EQ(place().bytesOf("JOURNAL"), "old");
    EXPECT_EQ(files().remove(path("JOURNAL")), 0);
    EXPECT_FALSE(place().bytesOf("JOURNAL"));
    EXPECT_EQ(files().rename(path("JOURNAL.NEW"), path("JOURNAL")), 0);
    EXPECT_FALSE(place().bytesOf("JOURNAL.NEW"));
    EXPECT_EQ(place().bytesOf("JOURNAL"), "new");
    // Takes the path of a file in the folder, not the folder's own.
    EXPECT_EQ(files().flushFolderOf(path("JOURNAL")), 0);
}

TEST_P(HostFilesContract, EntryAtAndNamesOfCountTheNamesOfAFile) {
    place().put("DISK.IMG", pattern(512, 8));
    place().makeFolder("FOLDER");
    HostEntry entry;
    ASSERT_EQ(files().entryAt(path("DISK.IMG"), entry), 0);
    EXPECT_EQ(entry.kind, HostEntry::Kind::RegularFile);
    EXPECT_EQ(entry.links, 1u);
    ASSERT_EQ(files().entryAt(path("FOLDER"), entry), 0);
    EXPECT_EQ(entry.kind, HostEntry::Kind::Other);
    if (has().symbolicLinks) {
        place().makeSymbolicLink("LINK", "DISK.IMG");
        ASSERT_EQ(files().entryAt(path("LINK"), entry), 0);
        EXPECT_EQ(entry.kind, HostEntry::Kind::Other) << "the link itself, not its file";
    }
    std::unique_ptr<HostFile> image;
    ASSERT_EQ(files().openImage(path("DISK.IMG"), ImageOpening::Inspection, image), 0);
    std::uint32_t names = 0;
    EXPECT_EQ(files().namesOf(*image, names), 0);
    EXPECT_EQ(names, 1u);
    // The second name is made while the image is open, and the same handle must then report 2, so
    // namesOf cannot answer with a count kept from the opening. Here the existing file comes
    // first, the reverse of makeSymbolicLink.
    place().makeHardLink("DISK.IMG", "SECOND.IMG");
    EXPECT_EQ(files().namesOf(*image, names), 0);
    EXPECT_EQ(names, 2u);
    ASSERT_EQ(files().entryAt(path("SECOND.IMG"), entry), 0);
    EXPECT_EQ(entry.kind, HostEntry::Kind::RegularFile);
    EXPECT_EQ(entry.links, 2u);
    OtherOpener who{"untold", 7};
    // This run's own handle is no other opener. With nobody else there, the call must clear the
    // values put in beforehand.
    EXPECT_EQ(files().openElsewhere(*image, who), 0);
    EXPECT_EQ(who.program, "");
    EXPECT_EQ(who.process, 0);
}

TEST_P(HostFilesContract, ResolveGivesOneNameForEveryWayToTheFile) {
    place().put("DISK.IMG", pattern(512, 9));
    std::string resolved;
    ASSERT_EQ(files().resolve(path("DISK.IMG"), resolved), 0);
    std::string again;
    // A resolved name resolves to itself, so it can be compared or resolved again without
    // changing.
    ASSERT_EQ(files().resolve(resolved, again), 0);
    EXPECT_EQ(again, resolved);
    std::unique_ptr<HostFile> file;
    // openExisting refuses symbolic links, so this open also shows that the resolved name is not
    // one.
    ASSERT_EQ(files().openExisting(resolved, file), 0);
    EXPECT_EQ(readAll(*file, 512), pattern(512, 9));
    if (has().symbolicLinks) {
        place().makeSymbolicLink("LINK.IMG", "DISK.IMG");
        ASSERT_EQ(files().resolve(path("LINK.IMG"), again), 0);
        EXPECT_EQ(again, resolved);
    }
}

TEST_P(HostFilesContract, MayWriteTellsAFileOrAFolderThisUserMayWrite) {
    place().put("DISK.IMG", pattern(512, 10));
    place().put("LOCKED.IMG", pattern(512, 11));
    place().makeFolder("FOLDER");
    // Comes after put, which has to write the file first.
    place().makeReadOnly("LOCKED.IMG");
    EXPECT_EQ(files().mayWrite(path("DISK.IMG")), 0);
    EXPECT_EQ(files().mayWrite(path("FOLDER")), 0);
    // Held open by this very run, the image is still one this user may write.
    std::unique_ptr<HostFile> image;
    ASSERT_EQ(files().openImage(path("DISK.IMG"), ImageOpening::Exchange, image), 0);
    // The exchange shuts other openings out with EBUSY, but mayWrite answers about rights and not
    // about sharing.
    EXPECT_EQ(files().mayWrite(path("DISK.IMG")), 0);
    // Rights do not stop root, so the refusal is expected only where the case says so.
    if (has().readOnlyRefused) {
        EXPECT_EQ(files().mayWrite(path("LOCKED.IMG")), EACCES);
    }
    EXPECT_EQ(place().bytesOf("LOCKED.IMG"), pattern(512, 11));
    // The folder's test leaves nothing behind.
    EXPECT_TRUE(std::filesystem::is_empty(path("FOLDER")));
}

}  // namespace kedro::testing

// Every call of the file seam keeps the promise its line in platform/platform.h makes, on
// every platform: the in-memory double here, the others beside their own tests. The calls
// on files are here; those on names, locks and identity in contract_names_test.cpp.
#include "platform/contract_suite.h"

#include <cerrno>
#include <vector>

#include "support/memory_platform.h"

namespace kedro::testing {

// GoogleTest does not run a test's body when SetUp() skips or fails fatally. So platform(),
// place() and path() may use place_ without a check of their own.
void PlatformContract::SetUp() {
    // The question comes before make(), so that no place is built on a platform whose tools are
    // not there. An empty answer means it can run.
    if (const std::string missing = has().missing(); !missing.empty()) GTEST_SKIP() << missing;
    place_ = has().make();
    ASSERT_TRUE(place_);
}

::testing::AssertionResult PlatformContract::failedWith(long long result, int errorNumber) {
    // The words of the C library, which the layers give on every system.
    static const std::map<int, std::string> words = {
        {ENOENT, "No such file or directory\n"}, {EEXIST, "File exists\n"},
        {EISDIR, "Is a directory\n"},           {ELOOP, "Too many levels of symbolic links\n"},
        {EBADF, "Bad file descriptor\n"},       {ENAMETOOLONG, "File name too long\n"},
    };
    // Results of several types come in here, handles among them: openRead() and create() are
    // passed directly, so kNoHandle has to arrive as -1.
    if (result != -1) return ::testing::AssertionFailure() << "gave " << result << ", not -1";
    // The error is read from the platform after the call, so no other call that may fail can stand
    // between the two. Passing the call itself as the argument keeps them together.
    if (platform().lastError() != errorNumber) {
        return ::testing::AssertionFailure() << "error " << platform().lastError() << " (" << platform().errorText()
                                             << "), not " << errorNumber;
    }
    // The text must match too, with its newline. at() throws for a number that is not in the
    // table, so a test that expects a new error needs its words added there first.
    if (platform().errorText() != words.at(errorNumber)) {
        return ::testing::AssertionFailure() << "told as \"" << platform().errorText() << "\"";
    }
    return ::testing::AssertionSuccess();
}

std::string PlatformContract::readFrom(Handle h, std::int32_t count) {
    // The count must not be negative, as it would turn into a huge size here.
    std::string bytes(static_cast<std::size_t>(count), '\0');
    const std::int32_t n = platform().read(h, bytes.data(), count);
    // The string is cut to what was really read: asking for 8 bytes of "abc" gives n = 3 and
    // "abc". The end of the file and a failure both give an empty string, so a test that must tell
    // them apart calls read() itself.
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}


// The error behaves much as errno does: it starts at 0, a failure sets it, and a success neither
// sets nor clears it.
TEST_P(PlatformContract, NoErrorIsToldUntilACallFailsAndThenItsOwnUntilAnotherFails) {
    EXPECT_EQ(platform().lastError(), 0);
    EXPECT_EQ(platform().errorText(), "Error 0\n");
    place().put("FILE.BIN", "abc");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform().close(h), 0);
    EXPECT_EQ(platform().errorText(), "Error 0\n") << "calls that succeed tell no error";

    EXPECT_TRUE(failedWith(platform().openRead(path("MISSING.BIN")), ENOENT));
    // These calls all succeed after the failure above. A layer that reset its error at the start
    // of each call would tell 0 at the end instead of ENOENT.
    const Handle again = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(again, kNoHandle);
    EXPECT_EQ(readFrom(again, 8), "abc");
    EXPECT_EQ(platform().kindOf(path("FILE.BIN")), PathKind::RegularFile);
    EXPECT_EQ(platform().close(again), 0);
    EXPECT_EQ(platform().lastError(), ENOENT) << "the last failure stays told";
    EXPECT_EQ(platform().errorText(), "No such file or directory\n");
}

TEST_P(PlatformContract, OpenReadGivesAPlainFileFromItsFirstByte) {
    place().put("FILE.BIN", "abc");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform().position(h), 0);
    EXPECT_EQ(platform().length(h), 3);
    EXPECT_EQ(readFrom(h, 8), "abc");
    // read() is called directly because readFrom() would turn a -1 into the same empty string as
    // the end of the file.
    char byte = 0;
    EXPECT_EQ(platform().read(h, &byte, 1), 0) << "0 at the end of the file";
    EXPECT_EQ(platform().seek(h, 1), 1);
    EXPECT_EQ(readFrom(h, 8), "bc");
    EXPECT_EQ(platform().position(h), 3);
    // The position is moved off the end first. A length() that seeks to the end and does not come
    // back would then leave 3 and not 1.
    EXPECT_EQ(platform().seek(h, 1), 1);
    EXPECT_EQ(platform().length(h), 3);
    EXPECT_EQ(platform().position(h), 1) << "length() leaves the position";
    EXPECT_EQ(platform().close(h), 0);
}

TEST_P(PlatformContract, OpenReadRefusesAMissingNameAndAFolder) {
    EXPECT_TRUE(failedWith(platform().openRead(path("MISSING.BIN")), ENOENT));
    EXPECT_TRUE(failedWith(platform().openRead(path("NOWHERE\\FILE.BIN")), ENOENT));
    if (has().folders) {
        place().makeFolder("DIR");
        // POSIX open() succeeds on a folder opened for reading, so a layer built on it has to look
        // at the kind itself to give this error.
        EXPECT_TRUE(failedWith(platform().openRead(path("DIR")), EISDIR));
    }
    if (has().symbolicLinks) {
        // A link leads to what it names.
        place().put("FILE.BIN", "abc");
        place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
        // The EISDIR expected below needs DIR to exist, and it is made only where the case has
        // folders. A case that sets symbolicLinks must therefore keep folders on as well.
        place().makeSymbolicLink("TODIR", "DIR");
        place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
        const Handle h = platform().openRead(path("LINK.BIN"));
        ASSERT_NE(h, kNoHandle);
        EXPECT_EQ(readFrom(h, 8), "abc");
        EXPECT_EQ(platform().close(h), 0);
        EXPECT_TRUE(failedWith(platform().openRead(path("TODIR")), EISDIR));
        EXPECT_TRUE(failedWith(platform().openRead(path("LOST.BIN")), ENOENT));
    }
}

TEST_P(PlatformContract, CreateMakesTheNameAtOnceEmptyAndTheBytesTheFilesOnWriteOut) {
    const Handle h = platform().create(path("NEW.BIN"));
    ASSERT_NE(h, kNoHandle);
    // Platforms part here: either the empty file stands under its name from create() on, or the
    // name stays missing until the flush. Where the name is there, the rights are checked too, if
    // the system keeps them per file.
    if (has().nameOnlyWithFlush.empty()) {
        EXPECT_EQ(platform().kindOf(path("NEW.BIN")), PathKind::RegularFile);
        EXPECT_EQ(place().bytesOf("NEW.BIN"), "");
        if (const std::optional<bool> alone = place().forThisUserAlone("NEW.BIN")) {
            EXPECT_TRUE(*alone) << "no other user opens a new file";
        }
    } else {
        EXPECT_EQ(platform().kindOf(path("NEW.BIN")), PathKind::Missing) << has().nameOnlyWithFlush;
    }
    EXPECT_EQ(platform().length(h), 0);
    EXPECT_EQ(platform().write(h, "hello", 5), 5);
    EXPECT_EQ(platform().position(h), 5);
    // Written bytes may wait in the layer, so they are looked for from outside only after
    // writeOut(), and where the name waits for the flush, only after flush(). From there on both
    // kinds of platform must agree.
    EXPECT_EQ(platform().writeOut(h), 0);
    if (has().nameOnlyWithFlush.empty()) {
        EXPECT_EQ(place().bytesOf("NEW.BIN"), "hello");
    }
    EXPECT_EQ(platform().flush(h), 0);
    EXPECT_EQ(place().bytesOf("NEW.BIN"), "hello");
    EXPECT_EQ(platform().kindOf(path("NEW.BIN")), PathKind::RegularFile);
    EXPECT_EQ(platform().close(h), 0);
    EXPECT_EQ(place().bytesOf("NEW.BIN"), "hello");
    EXPECT_EQ(platform().flushDirectoryOf(path("NEW.BIN")), 0);
}

TEST_P(PlatformContract, CreateInAFolderThatIsNotThereFails) {
    if (!has().folders) GTEST_SKIP() << "no folders here";
    if (has().nameOnlyWithFlush.empty()) {
        EXPECT_TRUE(failedWith(platform().create(path("NOWHERE\\NEW.BIN")), ENOENT));
        return;
    }
    // Where the name is made with the flush, the flush fails.
    const Handle h = platform().create(path("NOWHERE\\NEW.BIN"));
    // create() cannot tell yet that the folder is missing, because nothing is entered under a name
    // before the flush. The write succeeds for the same reason.
    ASSERT_NE(h, kNoHandle) << has().nameOnlyWithFlush;
    EXPECT_EQ(platform().write(h, "abc", 3), 3);
    EXPECT_EQ(platform().flush(h), -1);
    EXPECT_NE(platform().lastError(), 0);
    // The result of close() is left open, since nothing is promised for it after a failed flush.
    // What counts is that neither the file nor the folder has come into being.
    platform().close(h);
    EXPECT_EQ(platform().kindOf(path("NOWHERE\\NEW.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().kindOf(path("NOWHERE")), PathKind::Missing);
}

TEST_P(PlatformContract, CreateNeverEmptiesNorFollowsWhatStandsAtTheName) {
    place().put("VICTIM.BIN", "precious");
    // One row for each thing that may stand at the name: the error create() must give, and the
    // kind that must still be there afterwards. `here` leaves out what the system does not have.
    struct Standing {
        const char* name;
        bool here;
        int error;
        PathKind kind;
    };
    if (has().folders) place().makeFolder("DIR");
    if (has().symbolicLinks) {
        place().makeSymbolicLink("LINK.BIN", "VICTIM.BIN");
        place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
    }
    // The error tells what is in the way: EEXIST for a file, EISDIR for a folder and ELOOP for a
    // link, whether or not the link leads anywhere.
    for (const Standing& standing : {Standing{"VICTIM.BIN", true, EEXIST, PathKind::RegularFile},
                                     Standing{"DIR", has().folders, EISDIR, PathKind::Folder},
                                     Standing{"LINK.BIN", has().symbolicLinks, ELOOP, PathKind::SymbolicLink},
                                     Standing{"LOST.BIN", has().symbolicLinks, ELOOP, PathKind::SymbolicLink}}) {
        if (!standing.here) continue;
        SCOPED_TRACE(standing.name);
        EXPECT_TRUE(failedWith(platform().create(path(standing.name)), standing.error));
        EXPECT_EQ(platform().kindOf(path(standing.name)), standing.kind);
    }
    // Checked once after all the refusals, so it covers both ways to the file: by its own name and
    // through LINK.BIN.
    EXPECT_EQ(place().bytesOf("VICTIM.BIN"), "precious");
    EXPECT_EQ(platform().kindOf(path("NOWHERE.BIN")), PathKind::Missing) << "a link is never followed to make its file";
}

TEST_P(PlatformContract, ReadsWritesAndSeeksMeetAtThePosition) {
    const Handle h = platform().create(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform().write(h, "hello world", 11), 11);
    EXPECT_EQ(platform().position(h), 11);
    // Reading and writing share one position: after 11 written bytes a seek to 6 and a read of 5
    // end at 11 again.
    EXPECT_EQ(platform().seek(h, 6), 6);
    EXPECT_EQ(readFrom(h, 5), "world");
    EXPECT_EQ(platform().position(h), 11);
    // Going past the end does not make the file grow: the length is still 11 after the seek to 100
    // and the empty read.
    EXPECT_EQ(platform().seek(h, 100), 100) << "a position past the end is no failure";
    EXPECT_EQ(platform().position(h), 100);
    EXPECT_EQ(readFrom(h, 8), "") << "a read there gives 0";
    EXPECT_EQ(platform().length(h), 11);
    // A write in the middle replaces bytes and inserts none. At position 2 "XY" takes the place of
    // "ll", which gives "heXYo world", still 11 bytes long.
    EXPECT_EQ(platform().seek(h, 2), 2);
    EXPECT_EQ(platform().write(h, "XY", 2), 2);
    EXPECT_EQ(platform().position(h), 4);
    EXPECT_EQ(platform().writeOut(h), 0);
    EXPECT_EQ(platform().seek(h, 0), 0);
    EXPECT_EQ(readFrom(h, 16), "heXYo world");
    EXPECT_EQ(platform().length(h), 11);
    EXPECT_EQ(platform().flush(h), 0);
    EXPECT_EQ(platform().close(h), 0);
    EXPECT_EQ(place().bytesOf("FILE.BIN"), "heXYo world");
}

// A copy inside the system moves both positions by what it copied, after what was written
// before it; where the system cannot copy between the two files, it says so by its error.
TEST_P(PlatformContract, CopyRangeCopiesFromPositionToPositionOrSaysToReadAndWrite) {
    place().put("FROM.BIN", "0123456789abcdef");
    const Handle from = platform().openRead(path("FROM.BIN"));
    const Handle to = platform().create(path("TO.BIN"));
    ASSERT_NE(from, kNoHandle);
    ASSERT_NE(to, kNoHandle);
    // These two bytes may still be waiting in the layer when the copy starts. The copy must land
    // behind them, at position 2.
    EXPECT_EQ(platform().write(to, "<<", 2), 2);
    EXPECT_EQ(platform().seek(from, 4), 4);
    std::string expected = "<<";
    std::int32_t copied = 0;
    // The system may copy less than it was asked for, so the loop asks for the rest, such as 5
    // more bytes after a first 3.
    while (copied < 8) {
        const std::int32_t n = platform().copyRange(from, to, 8 - copied);
        // A refusal has to come before the first byte is copied: `expected` still holds only "<<",
        // so a part left behind would show in the last check.
        if (n < 0) {
            EXPECT_TRUE(copiesByReadAndWrite(platform().lastError())) << platform().errorText();
            break;
        }
        // A 0 before the source's end would keep the loop going forever, so it ends the test.
        ASSERT_GT(n, 0) << "the source has more";
        copied += n;
    }
    // Eight bytes from position 4 are "456789ab". The target then stands at 2 + 8 = 10 and the
    // source at 4 + 8 = 12, where "cd" follows.
    if (copied == 8) {
        expected += "456789ab";
        EXPECT_EQ(platform().position(to), 10);
        EXPECT_EQ(readFrom(from, 2), "cd") << "the source's position moved too";
        EXPECT_EQ(platform().seek(from, 16), 16);
        EXPECT_EQ(platform().copyRange(from, to, 4), 0) << "0 at the source's end";
    }
    // This also shows where the target stands after a refusal: the file must then read "<<>>",
    // with no gap, and otherwise "<<456789ab>>".
    EXPECT_EQ(platform().write(to, ">>", 2), 2);
    expected += ">>";
    EXPECT_EQ(platform().flush(to), 0);  // a new file of a disk image comes into it so
    EXPECT_EQ(platform().close(to), 0);
    EXPECT_EQ(platform().close(from), 0);
    EXPECT_EQ(place().bytesOf("TO.BIN"), expected);
}

TEST_P(PlatformContract, AClosedHandleIsGone) {
    place().put("FILE.BIN", "abc");
    // Handles from create() and from openRead() are both tried, as a layer may keep different
    // state for each. Every call has to notice the closed handle by itself.
    for (const bool created : {false, true}) {
        SCOPED_TRACE(created ? "created" : "opened");
        const Handle h = created ? platform().create(path("NEW.BIN")) : platform().openRead(path("FILE.BIN"));
        ASSERT_NE(h, kNoHandle);
        EXPECT_EQ(platform().close(h), 0);
        char bytes[4];
        EXPECT_TRUE(failedWith(platform().read(h, bytes, 4), EBADF));
        EXPECT_TRUE(failedWith(platform().write(h, "abc", 3), EBADF));
        EXPECT_TRUE(failedWith(platform().length(h), EBADF));
        EXPECT_TRUE(failedWith(platform().position(h), EBADF));
        EXPECT_TRUE(failedWith(platform().seek(h, 0), EBADF));
        EXPECT_TRUE(failedWith(platform().writeOut(h), EBADF));
        EXPECT_TRUE(failedWith(platform().flush(h), EBADF));
    }
    EXPECT_EQ(place().bytesOf("FILE.BIN"), "abc");
}

TEST_P(PlatformContract, CloseOfAHandleThatIsNotOpenFails) {
    place().put("FILE.BIN", "abc");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    // Nothing is opened between the two closes. A system may give a freed handle number to the
    // next file, as POSIX does, and the second close would then hit that file.
    ASSERT_EQ(platform().close(h), 0);
    EXPECT_TRUE(failedWith(platform().close(h), EBADF));
}

namespace {

// ---- The in-memory double: files by name, no folders or symbolic links, and a folder
// lock that answers as the test sets it; as the stage tests use it, also without hard links
// and replacing renames, as FAT in a disk image.

class MemoryPlace final : public ContractPlace {
public:
    // The two switches must agree with what memoryCase() tells the suite for the same flag, or the
    // tests would expect promises the double does not keep.
    explicit MemoryPlace(bool likeFat) {
        if (likeFat) {
            platform_.setNoHardLinks();
            platform_.setNoReplace();
        }
    }
    Platform& platform() override { return platform_; }
    std::unique_ptr<Platform> secondRun() override {
        // The second platform is given no files, only its answer. That is enough, since the
        // IsScripted case asks it for nothing but the lock.
        auto other = std::make_unique<MemoryPlatform>();
        other->setFolderLock(FolderLock::Busy);
        return other;
    }
    std::string path(const std::string& name) const override { return "WORK\\" + name; }
    void put(const std::string& name, const std::string& bytes) override {
        platform_.putFile(path(name), Bytes(bytes.begin(), bytes.end()));
    }
    std::optional<std::string> bytesOf(const std::string& name) override {
        // A missing file gives nothing and an empty file gives "", so a test that expects "" also
        // proves that the file is there.
        if (!platform_.hasFile(path(name))) return std::nullopt;
        const Bytes& bytes = platform_.file(path(name));
        return std::string(bytes.begin(), bytes.end());
    }

private:
    MemoryPlatform platform_;
};

PlatformCase memoryCase(bool likeFat) {
    PlatformCase memory;
    memory.name = likeFat ? "MemoryLikeFat" : "Memory";
    memory.make = [likeFat] { return std::make_unique<MemoryPlace>(likeFat); };
    memory.hardLinks = !likeFat;
    // Any text here sends ReplaceGivesTheNameInOneStep down its branch for a refusal, and the text
    // is shown when a check there fails.
    if (likeFat) memory.replaceRefused = "replace() is refused, as in a disk image: the caller makes way by a rename";
    // With this off, and symbolicLinks off by default, the suite passes over its folder and link
    // parts, so MemoryPlace can leave makeFolder() and makeSymbolicLink() as they are.
    memory.folders = false;
    memory.secondRun = SecondRun::IsScripted;
    memory.lockTellsAMissingFolder = false;
    return memory;
}

// The whole suite runs twice, once for each case. caseName() makes the case's name part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Memory, PlatformContract, ::testing::Values(memoryCase(false), memoryCase(true)), caseName);

}  // namespace
}  // namespace kedro::testing

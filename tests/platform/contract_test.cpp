// Every call of the file seam keeps the promise its line in platform/platform.h makes, on
// every platform: the in-memory double here, the others beside their own tests.
#include "platform/contract_suite.h"

#include <cerrno>
#include <vector>

#include "support/memory_platform.h"

namespace kedro::testing {

void PlatformContract::SetUp() {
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
    if (result != -1) return ::testing::AssertionFailure() << "gave " << result << ", not -1";
    if (platform().lastError() != errorNumber) {
        return ::testing::AssertionFailure() << "error " << platform().lastError() << " (" << platform().errorText()
                                             << "), not " << errorNumber;
    }
    if (platform().errorText() != words.at(errorNumber)) {
        return ::testing::AssertionFailure() << "told as \"" << platform().errorText() << "\"";
    }
    return ::testing::AssertionSuccess();
}

std::string PlatformContract::readFrom(Handle h, std::int32_t count) {
    std::string bytes(static_cast<std::size_t>(count), '\0');
    const std::int32_t n = platform().read(h, bytes.data(), count);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

namespace {

// sameFile's answer as one value: 1 the same file, 0 another or none, -1 not told.
int sameAs(Platform& platform, Handle h, const std::string& path) {
    bool same = false;
    if (platform.sameFile(h, path, same) != 0) return -1;
    return same ? 1 : 0;
}

// A path of exactly `length` bytes under the test's folder, of names no longer than 201.
std::string pathOfLength(const ContractPlace& place, std::size_t length) {
    std::size_t left = length - place.path("").size();
    std::string names;
    while (left > 201) {
        names += std::string(100, 'D') + "\\";
        left -= 101;
    }
    return place.path(names + std::string(left, 'F'));
}

TEST_P(PlatformContract, NoErrorIsToldUntilACallFailsAndThenItsOwnUntilAnotherFails) {
    EXPECT_EQ(platform().lastError(), 0);
    EXPECT_EQ(platform().errorText(), "Error 0\n");
    place().put("FILE.BIN", "abc");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform().close(h), 0);
    EXPECT_EQ(platform().errorText(), "Error 0\n") << "calls that succeed tell no error";

    EXPECT_TRUE(failedWith(platform().openRead(path("MISSING.BIN")), ENOENT));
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
    char byte = 0;
    EXPECT_EQ(platform().read(h, &byte, 1), 0) << "0 at the end of the file";
    EXPECT_EQ(platform().seek(h, 1), 1);
    EXPECT_EQ(readFrom(h, 8), "bc");
    EXPECT_EQ(platform().position(h), 3);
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
        EXPECT_TRUE(failedWith(platform().openRead(path("DIR")), EISDIR));
    }
    if (has().symbolicLinks) {
        // A link leads to what it names.
        place().put("FILE.BIN", "abc");
        place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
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
    ASSERT_NE(h, kNoHandle) << has().nameOnlyWithFlush;
    EXPECT_EQ(platform().write(h, "abc", 3), 3);
    EXPECT_EQ(platform().flush(h), -1);
    EXPECT_NE(platform().lastError(), 0);
    platform().close(h);
    EXPECT_EQ(platform().kindOf(path("NOWHERE\\NEW.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().kindOf(path("NOWHERE")), PathKind::Missing);
}

TEST_P(PlatformContract, CreateNeverEmptiesNorFollowsWhatStandsAtTheName) {
    place().put("VICTIM.BIN", "precious");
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
    for (const Standing& standing : {Standing{"VICTIM.BIN", true, EEXIST, PathKind::RegularFile},
                                     Standing{"DIR", has().folders, EISDIR, PathKind::Folder},
                                     Standing{"LINK.BIN", has().symbolicLinks, ELOOP, PathKind::SymbolicLink},
                                     Standing{"LOST.BIN", has().symbolicLinks, ELOOP, PathKind::SymbolicLink}}) {
        if (!standing.here) continue;
        SCOPED_TRACE(standing.name);
        EXPECT_TRUE(failedWith(platform().create(path(standing.name)), standing.error));
        EXPECT_EQ(platform().kindOf(path(standing.name)), standing.kind);
    }
    EXPECT_EQ(place().bytesOf("VICTIM.BIN"), "precious");
    EXPECT_EQ(platform().kindOf(path("NOWHERE.BIN")), PathKind::Missing) << "a link is never followed to make its file";
}

TEST_P(PlatformContract, ReadsWritesAndSeeksMeetAtThePosition) {
    const Handle h = platform().create(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform().write(h, "hello world", 11), 11);
    EXPECT_EQ(platform().position(h), 11);
    EXPECT_EQ(platform().seek(h, 6), 6);
    EXPECT_EQ(readFrom(h, 5), "world");
    EXPECT_EQ(platform().position(h), 11);
    EXPECT_EQ(platform().seek(h, 100), 100) << "a position past the end is no failure";
    EXPECT_EQ(platform().position(h), 100);
    EXPECT_EQ(readFrom(h, 8), "") << "a read there gives 0";
    EXPECT_EQ(platform().length(h), 11);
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
    EXPECT_EQ(platform().write(to, "<<", 2), 2);
    EXPECT_EQ(platform().seek(from, 4), 4);
    std::string expected = "<<";
    std::int32_t copied = 0;
    while (copied < 8) {
        const std::int32_t n = platform().copyRange(from, to, 8 - copied);
        if (n < 0) {
            EXPECT_TRUE(copiesByReadAndWrite(platform().lastError())) << platform().errorText();
            break;
        }
        ASSERT_GT(n, 0) << "the source has more";
        copied += n;
    }
    if (copied == 8) {
        expected += "456789ab";
        EXPECT_EQ(platform().position(to), 10);
        EXPECT_EQ(readFrom(from, 2), "cd") << "the source's position moved too";
        EXPECT_EQ(platform().seek(from, 16), 16);
        EXPECT_EQ(platform().copyRange(from, to, 4), 0) << "0 at the source's end";
    }
    EXPECT_EQ(platform().write(to, ">>", 2), 2);
    expected += ">>";
    EXPECT_EQ(platform().flush(to), 0);  // a new file of a disk image comes into it so
    EXPECT_EQ(platform().close(to), 0);
    EXPECT_EQ(platform().close(from), 0);
    EXPECT_EQ(place().bytesOf("TO.BIN"), expected);
}

TEST_P(PlatformContract, AClosedHandleIsGone) {
    place().put("FILE.BIN", "abc");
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
    ASSERT_EQ(platform().close(h), 0);
    EXPECT_TRUE(failedWith(platform().close(h), EBADF));
}

TEST_P(PlatformContract, RenameGivesANewNameAndNeverReplaces) {
    place().put("A.BIN", "a");
    place().put("B.BIN", "b");
    EXPECT_TRUE(failedWith(platform().rename(path("A.BIN"), path("B.BIN")), EEXIST));
    EXPECT_EQ(place().bytesOf("A.BIN"), "a");
    EXPECT_EQ(place().bytesOf("B.BIN"), "b");
    if (has().folders) {
        place().makeFolder("DIR");
        EXPECT_TRUE(failedWith(platform().rename(path("A.BIN"), path("DIR")), EEXIST));
        EXPECT_EQ(platform().kindOf(path("DIR")), PathKind::Folder);
        EXPECT_EQ(place().bytesOf("A.BIN"), "a");
    }
    if (has().symbolicLinks) {
        place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
        EXPECT_TRUE(failedWith(platform().rename(path("A.BIN"), path("LOST.BIN")), EEXIST)) << "a link that leads nowhere";
        EXPECT_EQ(platform().kindOf(path("LOST.BIN")), PathKind::SymbolicLink);
        EXPECT_EQ(platform().kindOf(path("NOWHERE.BIN")), PathKind::Missing);
    }
    EXPECT_EQ(platform().rename(path("A.BIN"), path("C.BIN")), 0);
    EXPECT_EQ(place().bytesOf("C.BIN"), "a");
    EXPECT_EQ(platform().kindOf(path("A.BIN")), PathKind::Missing);
    EXPECT_TRUE(failedWith(platform().rename(path("A.BIN"), path("D.BIN")), ENOENT));
    EXPECT_EQ(platform().kindOf(path("D.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().flushDirectoryOf(path("C.BIN")), 0);
}

TEST_P(PlatformContract, ReplaceGivesTheNameInOneStep) {
    place().put("NEW.BIN", "new");
    place().put("OLD.BIN", "old");
    if (!has().replaceRefused.empty()) {
        EXPECT_FALSE(platform().replacesInOneStep(path("OLD.BIN"))) << has().replaceRefused;
        EXPECT_EQ(platform().replace(path("NEW.BIN"), path("OLD.BIN")), -1) << has().replaceRefused;
        EXPECT_NE(platform().lastError(), 0);
        EXPECT_EQ(place().bytesOf("OLD.BIN"), "old");
        EXPECT_EQ(place().bytesOf("NEW.BIN"), "new");
        return;
    }
    EXPECT_TRUE(platform().replacesInOneStep(path("OLD.BIN")));
    EXPECT_EQ(platform().replace(path("NEW.BIN"), path("OLD.BIN")), 0);
    EXPECT_EQ(place().bytesOf("OLD.BIN"), "new");
    EXPECT_EQ(platform().kindOf(path("NEW.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().replace(path("OLD.BIN"), path("FRESH.BIN")), 0) << "where nothing stood";
    EXPECT_EQ(place().bytesOf("FRESH.BIN"), "new");
    EXPECT_EQ(platform().kindOf(path("OLD.BIN")), PathKind::Missing);
    EXPECT_TRUE(failedWith(platform().replace(path("OLD.BIN"), path("FRESH.BIN")), ENOENT));
    EXPECT_EQ(place().bytesOf("FRESH.BIN"), "new");
    EXPECT_EQ(platform().flushDirectoryOf(path("FRESH.BIN")), 0);
}

TEST_P(PlatformContract, LinkGivesTheFileASecondNameOrIsRefusedWhereThereAreNone) {
    place().put("OLD.BIN", "old");
    place().put("NEW.BIN", "new");
    if (!has().hardLinks) {
        EXPECT_EQ(platform().link(path("OLD.BIN"), path("BACKUP.BIN")), -1);
        EXPECT_TRUE(hardLinksRefused(platform().lastError())) << platform().errorText();
        EXPECT_EQ(platform().kindOf(path("BACKUP.BIN")), PathKind::Missing);
        EXPECT_EQ(place().bytesOf("OLD.BIN"), "old");
        return;
    }
    EXPECT_EQ(platform().link(path("OLD.BIN"), path("BACKUP.BIN")), 0);
    EXPECT_EQ(place().bytesOf("BACKUP.BIN"), "old");
    const Handle h = platform().openRead(path("OLD.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(sameAs(platform(), h, path("OLD.BIN")), 1);
    EXPECT_EQ(sameAs(platform(), h, path("BACKUP.BIN")), 1);
    EXPECT_EQ(sameAs(platform(), h, path("NEW.BIN")), 0);
    EXPECT_EQ(platform().close(h), 0);
    EXPECT_TRUE(failedWith(platform().link(path("NEW.BIN"), path("BACKUP.BIN")), EEXIST));
    EXPECT_EQ(place().bytesOf("BACKUP.BIN"), "old");
    EXPECT_TRUE(failedWith(platform().link(path("MISSING.BIN"), path("OTHER.BIN")), ENOENT));
    if (has().replaceRefused.empty()) {
        // The old file lives on under its second name when its first is given to another.
        EXPECT_EQ(platform().replace(path("NEW.BIN"), path("OLD.BIN")), 0);
        EXPECT_EQ(place().bytesOf("OLD.BIN"), "new");
        EXPECT_EQ(place().bytesOf("BACKUP.BIN"), "old");
        EXPECT_EQ(platform().kindOf(path("NEW.BIN")), PathKind::Missing);
    }
    EXPECT_EQ(platform().flushDirectoryOf(path("BACKUP.BIN")), 0);
}

TEST_P(PlatformContract, NameCountOfTellsAFilesSecondNames) {
    place().put("ONE.BIN", "one");
    EXPECT_EQ(platform().nameCountOf(path("ONE.BIN")), 1);
    if (!has().hardLinks) return;  // one name each, always
    EXPECT_EQ(platform().nameCountOf(path("MISSING.BIN")), -1) << "a missing name has no count";
    ASSERT_EQ(platform().link(path("ONE.BIN"), path("TWO.BIN")), 0);
    EXPECT_EQ(platform().nameCountOf(path("ONE.BIN")), 2);
    EXPECT_EQ(platform().nameCountOf(path("TWO.BIN")), 2);
    ASSERT_EQ(platform().remove(path("ONE.BIN")), 0);
    EXPECT_EQ(platform().nameCountOf(path("TWO.BIN")), 1);
}

TEST_P(PlatformContract, RemoveTakesANameAwayNeverAFolder) {
    place().put("FILE.BIN", "abc");
    EXPECT_EQ(platform().remove(path("FILE.BIN")), 0);
    EXPECT_EQ(platform().kindOf(path("FILE.BIN")), PathKind::Missing);
    EXPECT_TRUE(failedWith(platform().remove(path("FILE.BIN")), ENOENT));
    if (has().hardLinks) {
        place().put("ONE.BIN", "one");
        ASSERT_EQ(platform().link(path("ONE.BIN"), path("TWO.BIN")), 0);
        EXPECT_EQ(platform().remove(path("ONE.BIN")), 0);
        EXPECT_EQ(place().bytesOf("TWO.BIN"), "one") << "the file stays under its other name";
    }
    if (has().symbolicLinks) {
        place().put("TARGET.BIN", "kept");
        place().makeSymbolicLink("LINK.BIN", "TARGET.BIN");
        EXPECT_EQ(platform().remove(path("LINK.BIN")), 0);
        EXPECT_EQ(platform().kindOf(path("LINK.BIN")), PathKind::Missing);
        EXPECT_EQ(place().bytesOf("TARGET.BIN"), "kept") << "the link goes, not its file";
    }
    if (has().folders) {
        place().makeFolder("DIR");
        EXPECT_EQ(platform().remove(path("DIR")), -1);
        EXPECT_NE(platform().lastError(), 0);
        EXPECT_EQ(platform().kindOf(path("DIR")), PathKind::Folder);
    }
    EXPECT_EQ(platform().flushDirectoryOf(path("FILE.BIN")), 0);
}

TEST_P(PlatformContract, KindOfTellsWhatStandsAtANameWithoutFollowingALink) {
    place().put("FILE.BIN", "abc");
    EXPECT_EQ(platform().kindOf(path("FILE.BIN")), PathKind::RegularFile);
    EXPECT_EQ(platform().kindOf(path("MISSING.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().kindOf(path("NOWHERE\\FILE.BIN")), PathKind::Missing);
    if (has().folders) {
        place().makeFolder("DIR");
        EXPECT_EQ(platform().kindOf(path("DIR")), PathKind::Folder);
    }
    if (has().symbolicLinks) {
        place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
        place().makeSymbolicLink("TODIR", "DIR");
        place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
        for (const char* name : {"LINK.BIN", "TODIR", "LOST.BIN"}) {
            EXPECT_EQ(platform().kindOf(path(name)), PathKind::SymbolicLink) << name;
        }
    }
}

TEST_P(PlatformContract, KindOfSetsNoErrorWhenItAnswers) {
    place().put("FILE.BIN", "abc");
    EXPECT_EQ(platform().kindOf(path("FILE.BIN")), PathKind::RegularFile);
    EXPECT_EQ(platform().kindOf(path("MISSING.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().kindOf(path("NOWHERE\\FILE.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().lastError(), 0) << platform().errorText();
    EXPECT_EQ(platform().errorText(), "Error 0\n");
}

TEST_P(PlatformContract, LockFolderOfHoldsTheFolderForOneRunAtATime) {
    place().put("SERVER.EXE", "server");
    const std::string server = path("SERVER.EXE");
    switch (has().secondRun) {
        case SecondRun::IsBusy: {
            auto first = place().secondRun();
            auto second = place().secondRun();
            EXPECT_EQ(first->lockFolderOf(server), FolderLock::Locked);
            EXPECT_EQ(second->lockFolderOf(path("OTHER.EXE")), FolderLock::Busy) << "the folder is held, not the file";
            first.reset();
            auto third = place().secondRun();
            EXPECT_EQ(third->lockFolderOf(server), FolderLock::Locked) << "held until the platform ends";
            break;
        }
        case SecondRun::IsScripted:
            EXPECT_EQ(platform().lockFolderOf(server), FolderLock::Locked);
            EXPECT_EQ(place().secondRun()->lockFolderOf(server), FolderLock::Busy);
            break;
        case SecondRun::IsRefusedAtStart:
            EXPECT_EQ(platform().lockFolderOf(server), FolderLock::Locked);
            EXPECT_FALSE(place().secondRunGetsReady());
            break;
    }
    if (has().lockTellsAMissingFolder) {
        EXPECT_EQ(platform().lockFolderOf(path("NOWHERE\\SERVER.EXE")), FolderLock::Unavailable);
    }
    EXPECT_EQ(place().bytesOf("SERVER.EXE"), "server");
}

TEST_P(PlatformContract, IsSameFileTellsTheOpenFileByItsIdentity) {
    place().put("FILE.BIN", "same");
    place().put("OTHER.BIN", "same");
    if (has().symbolicLinks) place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(sameAs(platform(), h, path("FILE.BIN")), 1);
    EXPECT_EQ(sameAs(platform(), h, path("OTHER.BIN")), 0) << "the same bytes are another file";
    EXPECT_EQ(sameAs(platform(), h, path("MISSING.BIN")), 0);
    if (has().symbolicLinks) {
        EXPECT_EQ(sameAs(platform(), h, path("LINK.BIN")), 1);
    }
    EXPECT_EQ(platform().close(h), 0);
}

TEST_P(PlatformContract, IsSameFileFailsForAHandleThatIsNotOpen) {
    place().put("FILE.BIN", "abc");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    ASSERT_EQ(platform().close(h), 0);
    EXPECT_TRUE(failedWith(sameAs(platform(), h, path("FILE.BIN")), EBADF));
}

TEST_P(PlatformContract, NameFitsHoldsALastNameOf255BytesAtMost) {
    // Where the test's folder and such a name make more than the longest path (MAX_PATH),
    // the path's rule answers first.
    if (path(std::string(255, 'N')).size() <= platform().longestPath()) {
        EXPECT_TRUE(platform().nameFits(path(std::string(255, 'N'))));
    }
    EXPECT_FALSE(platform().nameFits(path(std::string(256, 'N'))));
    EXPECT_EQ(platform().lastError(), ENAMETOOLONG);
}

TEST_P(PlatformContract, NameFitsHoldsAPathOfLongestPathBytesAtMost) {
    const std::size_t longest = platform().longestPath();
    ASSERT_EQ(pathOfLength(place(), longest).size(), longest);
    EXPECT_TRUE(platform().nameFits(pathOfLength(place(), longest)));
    EXPECT_FALSE(platform().nameFits(pathOfLength(place(), longest + 1)));
    EXPECT_EQ(platform().lastError(), ENAMETOOLONG);
}

TEST_P(PlatformContract, FileNamedByLeadsThroughASymbolicLinkToItsFile) {
    place().put("FILE.BIN", "target");
    EXPECT_EQ(platform().fileNamedBy(path("FILE.BIN")), path("FILE.BIN"));
    EXPECT_EQ(platform().fileNamedBy(path("MISSING.BIN")), path("MISSING.BIN"));
    if (!has().symbolicLinks) return;
    place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
    place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
    const std::string file = platform().fileNamedBy(path("LINK.BIN"));
    EXPECT_NE(file, path("LINK.BIN"));
    EXPECT_EQ(platform().kindOf(file), PathKind::RegularFile);
    const Handle h = platform().openRead(file);
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(readFrom(h, 16), "target");
    EXPECT_EQ(sameAs(platform(), h, path("FILE.BIN")), 1);
    EXPECT_EQ(platform().close(h), 0);
    EXPECT_EQ(platform().kindOf(path("LINK.BIN")), PathKind::SymbolicLink) << "the link stays a link";
    EXPECT_EQ(platform().fileNamedBy(path("LOST.BIN")), path("LOST.BIN")) << "a link that cannot be followed";
}

// ---- The in-memory double: files by name, no folders or symbolic links, and a folder
// lock that answers as the test sets it; as the stage tests use it, also without hard links
// and replacing renames, as FAT in a disk image.

class MemoryPlace final : public ContractPlace {
public:
    explicit MemoryPlace(bool likeFat) {
        if (likeFat) {
            platform_.setNoHardLinks();
            platform_.setNoReplace();
        }
    }
    Platform& platform() override { return platform_; }
    std::unique_ptr<Platform> secondRun() override {
        auto other = std::make_unique<MemoryPlatform>();
        other->setFolderLock(FolderLock::Busy);
        return other;
    }
    std::string path(const std::string& name) const override { return "WORK\\" + name; }
    void put(const std::string& name, const std::string& bytes) override {
        platform_.putFile(path(name), Bytes(bytes.begin(), bytes.end()));
    }
    std::optional<std::string> bytesOf(const std::string& name) override {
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
    if (likeFat) memory.replaceRefused = "replace() is refused, as in a disk image: the caller makes way by a rename";
    memory.folders = false;
    memory.secondRun = SecondRun::IsScripted;
    memory.lockTellsAMissingFolder = false;
    return memory;
}

INSTANTIATE_TEST_SUITE_P(Memory, PlatformContract, ::testing::Values(memoryCase(false), memoryCase(true)), caseName);

}  // namespace
}  // namespace kedro::testing

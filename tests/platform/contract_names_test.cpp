// The seam's promises on names: renames, replaces, second names, removes, what stands at a
// name, the folder lock, a file's identity, the limits of a name and a link's file. Run on
// every platform the contract suite is instantiated for (contract_test.cpp and beside each
// platform's own tests).
#include <cerrno>

#include "platform/contract_suite.h"

namespace kedro::testing {

namespace {

// sameFile's answer as one value: 1 the same file, 0 another or none, -1 not told.
int sameAs(Platform& platform, Handle h, const std::string& path) {
    bool same = false;
    // A failed call is kept apart from a plain no. The -1 is also the value failedWith() looks
    // for, so a test can hand this result straight to it.
    if (platform.sameFile(h, path, same) != 0) return -1;
    return same ? 1 : 0;
}

// A path of exactly `length` bytes under the test's folder, of names no longer than 201.
std::string pathOfLength(const ContractPlace& place, std::size_t length) {
    // path("") is the folder with its separator, so what is left is the room for names. The
    // subtraction is unsigned, so `length` must not be below that prefix. With a prefix of 5 bytes
    // and a length of 260, 255 are left: one folder of 100 and its backslash take 101, and the
    // last name gets 154.
    std::size_t left = length - place.path("").size();
    std::string names;
    // A pass runs only while more than 201 bytes are left, so at least 101 remain after it and the
    // last name never ends up empty by splitting. No name comes near 255 bytes, so only the length
    // of the whole path is put to the test.
    while (left > 201) {
        names += std::string(100, 'D') + "\\";
        left -= 101;
    }
    return place.path(names + std::string(left, 'F'));
}

}  // namespace

// A.BIN stays the source through each refused rename, so its bytes are checked again after a
// refusal. Only then does it move to a free name.
TEST_P(PlatformContract, RenameGivesANewNameAndNeverReplaces) {
    place().put("A.BIN", "a");
    place().put("B.BIN", "b");
    // POSIX rename() silently replaces a file at the new name, so a layer built on it has to bring
    // about this refusal itself.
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
        // A check that follows links would find nothing here and take the name for free. The name
        // is taken all the same, and nothing may appear at the link's target either.
        place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
        EXPECT_TRUE(failedWith(platform().rename(path("A.BIN"), path("LOST.BIN")), EEXIST)) << "a link that leads nowhere";
        EXPECT_EQ(platform().kindOf(path("LOST.BIN")), PathKind::SymbolicLink);
        EXPECT_EQ(platform().kindOf(path("NOWHERE.BIN")), PathKind::Missing);
    }
    EXPECT_EQ(platform().rename(path("A.BIN"), path("C.BIN")), 0);
    EXPECT_EQ(place().bytesOf("C.BIN"), "a");
    EXPECT_EQ(platform().kindOf(path("A.BIN")), PathKind::Missing);
    // A.BIN left its name in the rename before, so now the source is missing. The failed call must
    // not leave anything at the new name.
    EXPECT_TRUE(failedWith(platform().rename(path("A.BIN"), path("D.BIN")), ENOENT));
    EXPECT_EQ(platform().kindOf(path("D.BIN")), PathKind::Missing);
    EXPECT_EQ(platform().flushDirectoryOf(path("C.BIN")), 0);
}

TEST_P(PlatformContract, ReplaceGivesTheNameInOneStep) {
    place().put("NEW.BIN", "new");
    place().put("OLD.BIN", "old");
    // The text in replaceRefused is both the switch and the message. A platform that refuses must
    // say so beforehand through replacesInOneStep(), and its failed call must leave both files
    // whole. No single error number is asked for, only that there is one.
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
    // OLD.BIN holds "new" since the replace above, so these are the bytes FRESH.BIN must get. With
    // nothing at the target, the call works as a plain rename.
    EXPECT_EQ(platform().replace(path("OLD.BIN"), path("FRESH.BIN")), 0) << "where nothing stood";
    EXPECT_EQ(place().bytesOf("FRESH.BIN"), "new");
    EXPECT_EQ(platform().kindOf(path("OLD.BIN")), PathKind::Missing);
    // The source is gone by now. A layer that cleared the target before looking at the source
    // would lose FRESH.BIN here.
    EXPECT_TRUE(failedWith(platform().replace(path("OLD.BIN"), path("FRESH.BIN")), ENOENT));
    EXPECT_EQ(place().bytesOf("FRESH.BIN"), "new");
    EXPECT_EQ(platform().flushDirectoryOf(path("FRESH.BIN")), 0);
}

TEST_P(PlatformContract, LinkGivesTheFileASecondNameOrIsRefusedWhereThereAreNone) {
    place().put("OLD.BIN", "old");
    place().put("NEW.BIN", "new");
    if (!has().hardLinks) {
        EXPECT_EQ(platform().link(path("OLD.BIN"), path("BACKUP.BIN")), -1);
        // The error is judged by hardLinksRefused() and not held to one number as failedWith()
        // would do.
        EXPECT_TRUE(hardLinksRefused(platform().lastError())) << platform().errorText();
        EXPECT_EQ(platform().kindOf(path("BACKUP.BIN")), PathKind::Missing);
        EXPECT_EQ(place().bytesOf("OLD.BIN"), "old");
        return;
    }
    EXPECT_EQ(platform().link(path("OLD.BIN"), path("BACKUP.BIN")), 0);
    EXPECT_EQ(place().bytesOf("BACKUP.BIN"), "old");
    const Handle h = platform().openRead(path("OLD.BIN"));
    ASSERT_NE(h, kNoHandle);
    // The handle was opened through OLD.BIN, but identity belongs to the file and not to the name:
    // both of its names answer 1, and a different file answers 0.
    EXPECT_EQ(sameAs(platform(), h, path("OLD.BIN")), 1);
    EXPECT_EQ(sameAs(platform(), h, path("BACKUP.BIN")), 1);
    EXPECT_EQ(sameAs(platform(), h, path("NEW.BIN")), 0);
    EXPECT_EQ(platform().close(h), 0);
    // A second name is given only where nothing stands, as with rename(): BACKUP.BIN must go on
    // leading to the old bytes.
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
    // This count holds with or without hard links, so it is checked before the test leaves
    // platforms that lack them.
    EXPECT_EQ(platform().nameCountOf(path("ONE.BIN")), 1);
    if (!has().hardLinks) return;  // one name each, always
    EXPECT_EQ(platform().nameCountOf(path("MISSING.BIN")), -1) << "a missing name has no count";
    // The counts below mean nothing without the second name, so a failure here ends the test. The
    // count belongs to the file: it reads 2 through either name, and 1 again once ONE.BIN is
    // removed.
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
    // Removing a name twice is a failure the caller is told of, not a quiet success.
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
        // Systems differ in the error they give for removing a folder as if it were a file, so
        // only the failure, some error and the folder still standing are checked.
        EXPECT_EQ(platform().remove(path("DIR")), -1);
        EXPECT_NE(platform().lastError(), 0);
        EXPECT_EQ(platform().kindOf(path("DIR")), PathKind::Folder);
    }
    // FILE.BIN is long gone. The path serves only to find its folder, so flushing after a remove
    // must work.
    EXPECT_EQ(platform().flushDirectoryOf(path("FILE.BIN")), 0);
}

TEST_P(PlatformContract, KindOfTellsWhatStandsAtANameWithoutFollowingALink) {
    place().put("FILE.BIN", "abc");
    EXPECT_EQ(platform().kindOf(path("FILE.BIN")), PathKind::RegularFile);
    EXPECT_EQ(platform().kindOf(path("MISSING.BIN")), PathKind::Missing);
    // A missing folder on the way gives the same answer as a missing file: it is an answer, not a
    // failure.
    EXPECT_EQ(platform().kindOf(path("NOWHERE\\FILE.BIN")), PathKind::Missing);
    if (has().folders) {
        place().makeFolder("DIR");
        EXPECT_EQ(platform().kindOf(path("DIR")), PathKind::Folder);
    }
    if (has().symbolicLinks) {
        place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
        // DIR is there only where the system has folders. The expected kind is the same either
        // way, because the link itself is looked at and not where it leads.
        place().makeSymbolicLink("TODIR", "DIR");
        place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
        for (const char* name : {"LINK.BIN", "TODIR", "LOST.BIN"}) {
            EXPECT_EQ(platform().kindOf(path(name)), PathKind::SymbolicLink) << name;
        }
    }
}

// A look at a missing name may well fail inside the system, and that error must not come through
// as the platform's own. An earlier failure would stay told, so no call that is meant to fail may
// be added before the last checks.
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
            // Both runs come from secondRun() and not from platform(), because the first has to
            // end within the test, and platform() lives as long as the fixture's place.
            auto first = place().secondRun();
            auto second = place().secondRun();
            EXPECT_EQ(first->lockFolderOf(server), FolderLock::Locked);
            EXPECT_EQ(second->lockFolderOf(path("OTHER.EXE")), FolderLock::Busy) << "the folder is held, not the file";
            // The second run is still alive here. It was told Busy, so it must hold nothing
            // itself, or the third could not get the lock.
            first.reset();
            auto third = place().secondRun();
            EXPECT_EQ(third->lockFolderOf(server), FolderLock::Locked) << "held until the platform ends";
            break;
        }
        // Here the second platform does not find out about the first: its Busy is set beforehand
        // by the place that makes it.
        case SecondRun::IsScripted:
            EXPECT_EQ(platform().lockFolderOf(server), FolderLock::Locked);
            EXPECT_EQ(place().secondRun()->lockFolderOf(server), FolderLock::Busy);
            break;
        // No second platform comes into being that could be asked for the lock, so the place is
        // asked whether one gets ready at all.
        case SecondRun::IsRefusedAtStart:
            EXPECT_EQ(platform().lockFolderOf(server), FolderLock::Locked);
            EXPECT_FALSE(place().secondRunGetsReady());
            break;
    }
    if (has().lockTellsAMissingFolder) {
        EXPECT_EQ(platform().lockFolderOf(path("NOWHERE\\SERVER.EXE")), FolderLock::Unavailable);
    }
    // Whichever way the lock is held, taking it must not change the file whose path was given.
    EXPECT_EQ(place().bytesOf("SERVER.EXE"), "server");
}

TEST_P(PlatformContract, SameFileTellsTheOpenFileByItsIdentity) {
    place().put("FILE.BIN", "same");
    place().put("OTHER.BIN", "same");
    if (has().symbolicLinks) place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(sameAs(platform(), h, path("FILE.BIN")), 1);
    EXPECT_EQ(sameAs(platform(), h, path("OTHER.BIN")), 0) << "the same bytes are another file";
    // A missing name is answered with no. The -1 is kept for calls that could not tell, such as
    // one with a closed handle.
    EXPECT_EQ(sameAs(platform(), h, path("MISSING.BIN")), 0);
    if (has().symbolicLinks) {
        // Unlike kindOf(), sameFile() goes through a link and compares the file behind it.
        EXPECT_EQ(sameAs(platform(), h, path("LINK.BIN")), 1);
    }
    EXPECT_EQ(platform().close(h), 0);
}

TEST_P(PlatformContract, SameFileFailsForAHandleThatIsNotOpen) {
    place().put("FILE.BIN", "abc");
    const Handle h = platform().openRead(path("FILE.BIN"));
    ASSERT_NE(h, kNoHandle);
    ASSERT_EQ(platform().close(h), 0);
    // FILE.BIN still exists, so the closed handle is the only thing left that can make the call
    // fail.
    EXPECT_TRUE(failedWith(sameAs(platform(), h, path("FILE.BIN")), EBADF));
}

TEST_P(PlatformContract, NameFitsHoldsALastNameOf255BytesAtMost) {
    // Where the test's folder and such a name make more than the longest path (MAX_PATH),
    // the path's rule answers first.
    if (path(std::string(255, 'N')).size() <= platform().longestPath()) {
        EXPECT_TRUE(platform().nameFits(path(std::string(255, 'N'))));
    }
    // A name of 256 bytes may break the path's limit as well. Both rules give ENAMETOOLONG, so no
    // guard is needed as in the case above.
    EXPECT_FALSE(platform().nameFits(path(std::string(256, 'N'))));
    EXPECT_EQ(platform().lastError(), ENAMETOOLONG);
}

TEST_P(PlatformContract, NameFitsHoldsAPathOfLongestPathBytesAtMost) {
    const std::size_t longest = platform().longestPath();
    // The helper is checked first, since a path one byte off would make both answers below
    // meaningless. The folders in that path are never made: the limit is judged on the path alone.
    ASSERT_EQ(pathOfLength(place(), longest).size(), longest);
    EXPECT_TRUE(platform().nameFits(pathOfLength(place(), longest)));
    EXPECT_FALSE(platform().nameFits(pathOfLength(place(), longest + 1)));
    EXPECT_EQ(platform().lastError(), ENAMETOOLONG);
}

TEST_P(PlatformContract, FileNamedByLeadsThroughASymbolicLinkToItsFile) {
    place().put("FILE.BIN", "target");
    EXPECT_EQ(platform().fileNamedBy(path("FILE.BIN")), path("FILE.BIN"));
    // A name with nothing at it comes back unchanged, so a caller may ask before the file exists.
    EXPECT_EQ(platform().fileNamedBy(path("MISSING.BIN")), path("MISSING.BIN"));
    if (!has().symbolicLinks) return;
    place().makeSymbolicLink("LINK.BIN", "FILE.BIN");
    place().makeSymbolicLink("LOST.BIN", "NOWHERE.BIN");
    const std::string file = platform().fileNamedBy(path("LINK.BIN"));
    // The exact spelling of the result is not laid down, since a system may resolve other parts of
    // the path too. It is checked by what it leads to: kind, bytes and identity.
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

}  // namespace kedro::testing

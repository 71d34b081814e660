// Through the binary, in real folders: the backup put back, the new file written elsewhere,
// and a dry run that refuses whatever the run would refuse, with its message.
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/sample_folder.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// The server file in a folder of its own, srv/, below the loader's.
struct Folder : SampleFolder {
    // Set in the constructor, so it holds before a test calls write(); the tests then find the
    // server file below srv/, while LOADER.EXE stays at the top.
    Folder() { serverName = "srv/SERVER.EXE"; }
    // Arguments are given relative to the folder, and the expected messages repeat them in that
    // form, as in srv/SERVER.EXE.
    ProcessResult run(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) const {
        return runIn(KEDRO_BINARY, arguments, options);
    }
};

// What a run prints once both inputs have been accepted. A refusal that comes earlier shows the
// banner alone, so a test's choice between kShown and kBanner also pins down when the refusal
// happens.
const std::string kShown = kBanner + pathsShown("srv/SERVER.EXE", "LOADER.EXE");

// One text serves for every restore of this file, since the two files trade names and the names
// themselves stay the same. The first line gives whole paths, the second the bare file name.
std::string restoredText() {
    return kBanner +
           "\n\n  The Server file srv/SERVER.EXE has been restored from srv/SERVER.OLD.\n"
           "  The replaced Server file has been renamed to SERVER.OLD.\n\n";
}

TEST(RestoreBinary, AnExchangeIsUndoneByARestoreAndTheRestoreByAnother) {
    Folder f;
    f.write();
    // The exchange makes srv/SERVER.OLD, without which there is nothing to restore; hence an
    // assertion that stops the test.
    ASSERT_EQ(f.run({"LOADER.EXE", "srv/SERVER.EXE"}).status, 0);

    ProcessResult result = f.run({"--restore", "srv/SERVER.EXE"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, restoredText());
    EXPECT_EQ(f.text("srv/SERVER.EXE"), asText(f.serverBytes)) << "the old server file, byte for byte";
    EXPECT_EQ(f.text("srv/SERVER.OLD"), f.newServer()) << "the new one is now the backup";
    EXPECT_FALSE(fileExists(f.folder / "srv/SERVER$$.SWP"));

    // A restore swaps the two files, so a second one brings the exchanged file back and makes the
    // old server file the backup again.
    result = f.run({"--restore", "srv/SERVER.EXE"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, restoredText());
    EXPECT_EQ(f.text("srv/SERVER.EXE"), f.newServer());
    EXPECT_EQ(f.text("srv/SERVER.OLD"), asText(f.serverBytes));
    // Two entries are SERVER.EXE and SERVER.OLD. The count also catches a leftover under a name
    // that no other line here asks about.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(f.folder / "srv"), {}), 2);
}

TEST(RestoreBinary, NoBackupOrOneThatIsNoServerFileChangesNothing) {
    Folder f;
    f.write();
    // No exchange has run yet, so srv/SERVER.OLD does not exist and the message carries the
    // system's own text for that.
    ProcessResult result = f.run({"--restore", "srv/SERVER.EXE"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + "\a\n  Error opening file srv/SERVER.OLD : No such file or directory\n\n\n");

    // A loader file in the backup's place opens without trouble but is of the wrong kind, which
    // reaches the second refusal. Both files are compared afterwards, as a swap made before the
    // check would show in either.
    std::filesystem::copy_file(f.folder / "LOADER.EXE", f.folder / "srv/SERVER.OLD");
    result = f.run({"--restore", "srv/SERVER.EXE"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: File srv/SERVER.OLD is not a valid Server file!\n\n");
    EXPECT_EQ(f.text("srv/SERVER.EXE"), asText(f.serverBytes));
    EXPECT_EQ(f.text("srv/SERVER.OLD"), asText(f.loaderBytes));
}

// Every file below the folder with its bytes and times, and each folder's time: what a run
// that changes nothing leaves as it was.
struct Entry {
    // Filled in for every regular file, so a file too large to have its bytes kept is still
    // compared by size and time.
    std::uintmax_t size = 0;
    std::string bytes;  // for files up to a mebibyte
    // Stays at the default value for a symbolic link.
    std::filesystem::file_time_type modified;
    // Comparing two snapshots with EXPECT_EQ compares the maps, which needs equality of their
    // entries.
    bool operator==(const Entry&) const = default;
};

// Keys are path strings of the form that `folder / name` gives, so a test can look up or erase an
// entry by that expression. The iterator does not yield the top folder itself, so the time of that
// one is not part of the result, and it does not descend into linked folders.
std::map<std::string, Entry> snapshot(const TempFolder& folder) {
    std::map<std::string, Entry> all;
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder.path)) {
        Entry entry;
        // last_write_time() follows a link and would report the time of the file it points to, or
        // fail if there is none. symlink_status() looks at the link itself, so links can be told
        // apart first.
        entry.modified = std::filesystem::symlink_status(item.path()).type() == std::filesystem::file_type::symlink
                             ? std::filesystem::file_time_type{}
                             : item.last_write_time();
        // is_regular_file() also follows links, hence the second condition. A fifo fails the first
        // one and is never opened, which matters because reading a fifo without a writer would
        // block the test.
        if (item.is_regular_file() && !item.is_symlink()) {
            entry.size = item.file_size();
            // The limit is 1048576 bytes, itself included. It keeps the sparse files of the
            // NewFileOf2GiB case, 1342177280 bytes each, from being read into memory.
            if (entry.size <= (1u << 20)) entry.bytes = readWholeFile(item.path().string());
        }
        // Folders and fifos arrive here with size 0 and no bytes, so they are compared by presence
        // and time.
        all[item.path().string()] = entry;
    }
    return all;
}

TEST(OutputBinary, WritesTheNewFileAndLeavesEverythingElseAsItWas) {
    // One new file lies beside the server file and one in another folder.
    for (const std::string newFile : {"srv/NEW.EXE", "out/NEW.EXE"}) {
        SCOPED_TRACE(newFile);
        Folder f;
        f.write();
        std::filesystem::create_directories(f.folder / "out");
        // Ten bytes that are no server file stand at the backup's name. An ordinary exchange would
        // put the old server file there; with --output they must survive, which the comparison of
        // the snapshots proves.
        ASSERT_TRUE(samples::writeFile(f.folder / "srv/SERVER.OLD", Bytes(10, 3)));
        // Taken after the last preparation, so that any difference comes from the run.
        const auto before = snapshot(f.folder);
        const ProcessResult result = f.run({"--output", newFile, "LOADER.EXE", "srv/SERVER.EXE"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, kShown + kInstalling + "\n\n  The new Server file " + newFile + " has been written.\n\n");
        EXPECT_EQ(f.text(newFile), f.newServer());
        auto after = snapshot(f.folder);
        after.erase(f.folder / newFile);
        // The folder that took the new file has a new time; nothing else changed.
        const std::string newFolder = f.folder / newFile.substr(0, newFile.find('/'));
        // For out/NEW.EXE the slash is at index 3, so the folder erased is out, and srv stays in
        // the comparison with its time. The run may then not create even a passing file beside the
        // server file.
        after.erase(newFolder);
        auto expected = before;
        expected.erase(newFolder);
        EXPECT_EQ(after, expected);
    }
}

TEST(OutputBinary, RefusesANewFileThatExistsOrIsAnInput) {
    for (const std::string newFile : {"srv/NEW.EXE", "srv/SERVER.EXE", "LOADER.EXE"}) {
        SCOPED_TRACE(newFile);
        Folder f;
        f.write();
        // The other two names are the inputs, which write() has already put there; all three must
        // be refused with the same message.
        if (newFile == "srv/NEW.EXE") {
            ASSERT_TRUE(samples::writeFile(f.folder / newFile, Bytes(10, 4)));
        }
        const auto before = snapshot(f.folder);
        const ProcessResult result = f.run({"--output", newFile, "LOADER.EXE", "srv/SERVER.EXE"});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kShown + "\a\n  ERROR: File " + newFile + " already exists!\n\n");
        // The run's lock file comes and goes: the folder that held it may have a new time.
        auto after = snapshot(f.folder);
        auto expected = before;
        // Both times are set to the same default value, so just this one field drops out of the
        // comparison; the rest of the folder's entry and all files are still compared.
        after[f.folder / "srv"].modified = expected[f.folder / "srv"].modified = {};
        EXPECT_EQ(after, expected);
    }
    // No write() here: the missing path is refused while the arguments are read, before any file
    // matters, so the message follows the bare banner.
    Folder f;
    const ProcessResult result = f.run({"--output"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: --output needs the path of the new file\n\n" + kOptionsHint);
}

// ---- The dry run: each refusal of the run that needs nothing written, in both.

struct CheckCase {
    // Becomes part of the test's name through the function at the end of the instantiation, so it
    // must be unique and hold only characters that a test name allows.
    const char* name;
    std::function<bool(Folder&)> prepare;  // false: cannot be set up here
    std::vector<std::string> arguments;     // the paths
    // The whole rest of the output, compared for equality and not searched for.
    std::string message;                    // after the banner
    // Makes the test itself hand the inputs to that user and take away write permission on srv.
    bool runAsNobody = false;
    // Here `prepare` has to set the owners; the test merely passes the number on as user and
    // group.
    int runAs = -1;  // a user of no name to run as (root only): the inputs are theirs
};

// GoogleTest finds this by argument lookup and shows the case by name; without it the struct would
// be printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

class CheckTellsTheWholeTruth : public ::testing::TestWithParam<CheckCase> {};

// These strings are built from one another, and within one source file such objects are
// initialised from top to bottom, so the two names must stay above the messages that use them.
const std::string kTarget = "srv/SERVER$$.SWP";
const std::string kBackupCopy = "srv/SERVER$$.BAK";
const std::string kBackupCopyInTheWay = "\a\n  ERROR: " + kBackupCopy + " is in the way of kedro's lock; move it away first.\n\n";
const std::string kTargetInTheWay = "\a\n  ERROR: " + kTarget + " is in the way of kedro's lock; move it away first.\n\n";
const std::vector<std::string> kPaths = {"LOADER.EXE", "srv/SERVER.EXE"};

TEST_P(CheckTellsTheWholeTruth, TheRunAndTheCheckRefuseAlikeAndTheCheckChangesNothing) {
    const CheckCase& c = GetParam();
    Folder f;
    f.write();
    // `prepare` runs after write(), since some cases rename, resize or link the files written
    // there.
    if (!c.prepare(f)) GTEST_SKIP() << "cannot be set up here";
    ProcessOptions options;
    if (c.runAsNobody) {
        // Changing owners needs root, and root itself would pass over the missing write permission
        // that this case is about.
        if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
        options.user = static_cast<int>(nobody->pw_uid);
        options.group = static_cast<int>(nobody->pw_gid);
        // The empty name stands for the top folder itself, so that the other user owns the way to
        // the files as well as the files.
        for (const std::string name : {"", "LOADER.EXE", "srv", "srv/SERVER.EXE"}) {
            ASSERT_EQ(::chown((f.folder / name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        // Without the write bit even the owner can create nothing in srv, so the lock cannot be
        // made there.
        ASSERT_EQ(::chmod((f.folder / "srv").c_str(), 0555), 0);
    }
    if (c.runAs >= 0) {
        options.user = c.runAs;
        options.group = c.runAs;
    }
    std::vector<std::string> check = {"--check"};
    check.insert(check.end(), c.arguments.begin(), c.arguments.end());

    // Taken after all changes of owner and mode, which are part of the setup.
    const auto before = snapshot(f.folder);
    const ProcessResult dry = f.run(check, options);
    // A refusal by the program has status 1. These two mean that it never got to run, so there is
    // nothing to compare and the case is skipped before the expectations.
    if (dry.status == 125 || dry.status == 127) GTEST_SKIP() << "user nobody cannot reach the binary here";
    EXPECT_EQ(dry.status, 1);
    EXPECT_EQ(dry.output, kBanner + c.message);
    // Nothing is excused here, not even the time of srv: unlike the real run, the check may not
    // create a lock file for a moment.
    EXPECT_EQ(snapshot(f.folder), before) << "the check changes nothing";

    const ProcessResult real = f.run(c.arguments, options);
    EXPECT_EQ(real.status, 1);
    // Compared with the check's output, so the two must agree to the byte.
    EXPECT_EQ(real.output, dry.output);
    // The run's lock file comes and goes: the folder that held it may have a new time.
    auto after = snapshot(f.folder);
    auto expected = before;
    after[f.folder / "srv"].modified = expected[f.folder / "srv"].modified = {};
    EXPECT_EQ(after, expected) << "the run refuses before anything is written";
    EXPECT_FALSE(std::filesystem::exists(f.folder / "srv/SERVER$$.LCK")) << "the lock goes with the run";
}

constexpr int kRunner = 4242;       // a user of no name, who owns the inputs
constexpr uid_t kNobody = 65534;     // another user

// A folder of everyone's with the sticky bit, as /tmp is: the run's user owns the inputs,
// and `name` (the server file or a file put there) is another user's, which that user's run
// may neither remove nor rename.
std::function<bool(Folder&)> anotherUsersFileInAStickyFolder(const std::string& name) {
    // `name` is captured by value because this function has returned long before the case calls
    // the result; a captured reference would dangle by then.
    return [name](Folder& f) {
        if (::geteuid() != 0) return false;
        // An existing file is kept, which is how srv/SERVER.EXE itself can be the other user's. A
        // new one gets the bytes of a server file, as the case of the restore's leftover needs a
        // Server file under that name.
        if (!fileExists(f.folder / name) && !samples::writeFile(f.folder / name, f.serverBytes)) return false;
        // srv is left out on purpose of the setup: it stays with root, who made it. The owner of a
        // sticky folder may remove anybody's files in it, so giving srv to kRunner would lift the
        // very obstacle under test.
        for (const std::string mine : {"", "LOADER.EXE", "srv/SERVER.EXE"}) {
            if (::chown((f.folder / mine).c_str(), kRunner, kRunner) != 0) return false;
        }
        // This has to follow the loop, which has just given srv/SERVER.EXE to kRunner; when that
        // is `name`, the last change of owner counts. Mode 01777 lets everyone create files, while
        // the sticky bit limits removing and renaming.
        return ::chown((f.folder / name).c_str(), kNobody, kNobody) == 0 && ::chmod((f.folder / "srv").c_str(), 01777) == 0;
    };
}

TEST(StickyFolder, TheUsersOwnLeftoversThereAreNoObstacle) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    Folder f;
    f.write();
    // Another user's file beside, at no name of the run's: it stays as it is.
    ASSERT_TRUE(anotherUsersFileInAStickyFolder("srv/KEEP.DAT")(f));
    // The files are written as root, so they must be handed to kRunner; then the sticky bit allows
    // that user's run to replace them.
    for (const std::string& name : {kTarget, kBackupCopy}) {
        ASSERT_TRUE(samples::writeFile(f.folder / name, Bytes(900, 1)));
        ASSERT_EQ(::chown((f.folder / name).c_str(), kRunner, kRunner), 0);
    }
    ProcessOptions options;
    options.user = options.group = kRunner;
    const ProcessResult check = f.run({"--check", "LOADER.EXE", "srv/SERVER.EXE"}, options);
    if (check.status == 125 || check.status == 127) GTEST_SKIP() << "the user cannot reach the binary here";
    EXPECT_EQ(check.status, 0) << check.output;
    // The counterpart of the refusals: where the check reports 0, the run after it must succeed as
    // well.
    const ProcessResult run = f.run({"LOADER.EXE", "srv/SERVER.EXE"}, options);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kShown + kInstalling + successText());
    EXPECT_EQ(f.text("srv/SERVER.EXE"), f.newServer());
    EXPECT_EQ(f.text("srv/SERVER.OLD"), asText(f.serverBytes));
    EXPECT_EQ(f.text("srv/KEEP.DAT"), asText(f.serverBytes));
    EXPECT_FALSE(fileExists(f.folder / kTarget));
}

bool holdFolderLock(Folder& f) {
    // Held by this process for the rest of the test, as another exchange would hold it.
    static int held = -1;
    // Closing the descriptor of an earlier call gives up its lock, so repeated runs of the test do
    // not pile them up.
    if (held >= 0) ::close(held);
    // The lock is on the folder itself, so no file appears in srv and the snapshots are
    // unaffected.
    held = ::open((f.folder / "srv").c_str(), O_RDONLY | O_DIRECTORY);
    // An flock belongs to the opening of the folder, so the program, which opens it anew, meets it
    // as a stranger's. LOCK_NB makes the setup fail instead of waiting when the lock is taken.
    return held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) == 0;
}

// A message that starts with pathsShown belongs to a refusal made after the inputs were accepted
// and shown; one without it comes earlier, as for a lock that cannot be had.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckTellsTheWholeTruth,
    ::testing::Values(
        CheckCase{"TargetIsTheLoader",
                  [](Folder& f) { return ::link((f.folder / "LOADER.EXE").c_str(), (f.folder / kTarget).c_str()) == 0; },
                  kPaths, "\a\n  ERROR: LOADER.EXE is a name kedro uses for its own work; rename the file first.\n\n"},
        CheckCase{"TargetIsAFolder", [](Folder& f) { return std::filesystem::create_directory(f.folder / kTarget); },
                  kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kTargetInTheWay},
        CheckCase{"TargetIsASymbolicLink",
                  [](Folder& f) {
                      // The link may be made before the file it points to. That file is part of
                      // the snapshot, so writing through the link would be noticed.
                      std::filesystem::create_symlink(f.folder / "elsewhere", f.folder / kTarget);
                      return samples::writeFile(f.folder / "elsewhere", Bytes(5, 9));
                  },
                  kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kTargetInTheWay},
        CheckCase{"TargetIsAFifo", [](Folder& f) { return ::mkfifo((f.folder / kTarget).c_str(), 0600) == 0; }, kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kTargetInTheWay},
        CheckCase{"TargetIsASecondNameOfAnotherFile",
                  [](Folder& f) {
                      // Both names lead to one file, so writing to the target's name in place
                      // would destroy the contents of KEEP.DAT.
                      return samples::writeFile(f.folder / "srv/KEEP.DAT", Bytes(700, 4)) &&
                             ::link((f.folder / "srv/KEEP.DAT").c_str(), (f.folder / kTarget).c_str()) == 0;
                  },
                  kPaths, pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kTargetInTheWay},
        CheckCase{"BackupCopyIsAFolder",
                  [](Folder& f) { return std::filesystem::create_directory(f.folder / kBackupCopy); }, kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kBackupCopyInTheWay},
        CheckCase{"BackupCopyIsASymbolicLink",
                  [](Folder& f) {
                      // A relative link is resolved from the folder it lies in, so this one means
                      // srv/KEEP.DAT.
                      std::filesystem::create_symlink("KEEP.DAT", f.folder / kBackupCopy);
                      return samples::writeFile(f.folder / "srv/KEEP.DAT", Bytes(700, 4));
                  },
                  kPaths, pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kBackupCopyInTheWay},
        CheckCase{"BackupCopyIsAFifo", [](Folder& f) { return ::mkfifo((f.folder / kBackupCopy).c_str(), 0600) == 0; },
                  kPaths, pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kBackupCopyInTheWay},
        CheckCase{"BackupCopyIsASecondNameOfAnotherFile",
                  [](Folder& f) {
                      return samples::writeFile(f.folder / "srv/KEEP.DAT", Bytes(700, 4)) &&
                             ::link((f.folder / "srv/KEEP.DAT").c_str(), (f.folder / kBackupCopy).c_str()) == 0;
                  },
                  kPaths, pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kBackupCopyInTheWay},
        CheckCase{"AnotherUsersTargetInAStickyFolder", anotherUsersFileInAStickyFolder(kTarget), kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") + "\a\n  Error creating target file " + kTarget +
                      " : Operation not permitted\n\n\n",
                  false, kRunner},
        CheckCase{"AnotherUsersBackupCopyInAStickyFolder", anotherUsersFileInAStickyFolder(kBackupCopy), kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") + "\a\n  ERROR: Backup name " + kBackupCopy +
                      " cannot be used : Operation not permitted\n\n\n",
                  false, kRunner},
        CheckCase{"AnotherUsersBackupInAStickyFolder", anotherUsersFileInAStickyFolder("srv/SERVER.OLD"), kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") +
                      "\a\n  ERROR: Backup name srv/SERVER.OLD cannot be used : Operation not permitted\n\n\n",
                  false, kRunner},
        CheckCase{"AnotherUsersRestoreLeftoverInAStickyFolder", anotherUsersFileInAStickyFolder("srv/SERVER$$.RST"), kPaths,
                  "\a\n  ERROR: srv/SERVER$$.RST holds a Server file that a restore left; move it away first.\n\n",
                  false, kRunner},
        CheckCase{"AnotherUsersServerInAStickyFolder", anotherUsersFileInAStickyFolder("srv/SERVER.EXE"), kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") +
                      "\a\n  ERROR: Server file srv/SERVER.EXE cannot be replaced : Operation not permitted\n\n\n",
                  false, kRunner},
        CheckCase{"BackupIsTheLoader",
                  [](Folder& f) {
                      // The loader now has the name that the backup of srv/SERVER.EXE would take,
                      // so this case passes its own paths instead of kPaths.
                      std::filesystem::rename(f.folder / "LOADER.EXE", f.folder / "srv/SERVER.OLD");
                      return true;
                  },
                  {"srv/SERVER.OLD", "srv/SERVER.EXE"},
                  pathsShown("srv/SERVER.EXE", "srv/SERVER.OLD") +
                      "\a\n  ERROR: Backup file srv/SERVER.OLD would overwrite input file srv/SERVER.OLD!\n\n"},
        CheckCase{"FolderIsNotWritable", [](Folder&) { return true; }, kPaths,
                  "\a\n  ERROR: Folder srv/ cannot be locked : Permission denied\n\n\n", true},
        CheckCase{"FolderIsLockedByAnotherExchange", holdFolderLock, kPaths,
                  "\a\n  ERROR: Another exchange is running in the folder of srv/SERVER.EXE!\n\n"},
        CheckCase{"NewFileOf2GiB",
                  [](Folder& f) {
                      // Sparse: 1.25 GiB each, so the new file would pass 2^31 - 1 bytes.
                      for (const std::string name : {"LOADER.EXE", "srv/SERVER.EXE"}) {
                          std::error_code error;
                          // Together the files have 2684354560 bytes. The new file leaves out only
                          // the small old loader at the head of the server file, so it stays well
                          // above 2147483647. A file system that cannot hold such sizes sets
                          // `error`, and the case is skipped.
                          std::filesystem::resize_file(f.folder / name, 1342177280, error);
                          if (error) return false;
                      }
                      return true;
                  },
                  kPaths,
                  pathsShown("srv/SERVER.EXE", "LOADER.EXE") +
                      "\a\n  ERROR: The new Server file srv/SERVER.EXE would be 2 GiB or larger!\n\n"}),
    [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kedro::testing

// The second run and the names a run uses, through the real binary: every backup kept,
// a run that would change nothing changing nothing, and every name meaning the file it
// names. Each case gives the exact output, the status and the folder's entries after.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "checks/confirmation.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"
#include "support/usage_text.h"

namespace kedro::testing {
namespace {

namespace fs = std::filesystem;

// The question for a loader of level 2 over a server file of level 2, answered.
const std::string kAnswered = std::string(kSameOrNewerWarning) +
                              "  Loader file: type \"DOS/V Loader\", level 2\n  Server file: type \"DOS/V Loader\", level 2\n" +
                              kContinueQuestion + "y\n\n";

// Turns Bytes into a string, so that an expected content can be compared directly with what
// readWholeFile returns.
std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The names in `folder`, sorted: a folder with "/" after it, a symbolic link with "@".
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string name = entry.path().filename().string();
        // The link test has to come first: is_directory follows links, so a link to a folder would
        // otherwise be marked "/" and pass for a real one.
        if (entry.is_symlink()) {
            name += "@";
        } else if (entry.is_directory()) {
            name += "/";
        }
        names.push_back(name);
    }
    // A directory_iterator promises no order, so the names are sorted to make the lists
    // comparable. The sort goes by byte value and includes the added mark: "C:/" comes before
    // "C:S.EXE", and capitals come before lower-case names.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the binary inside the temporary folder, so that relative names land there. The default
// input "y" stands ready for a question; a case passes "" to show that the run needs no answer.
ProcessResult runKedro(const TempFolder& folder, const std::vector<std::string>& arguments, const std::string& input = "y") {
    return runProcess(KEDRO_BINARY, arguments, folder.path, input);
}

// Builds the text that ends a successful exchange. `earlier` is the new name of a backup that had
// to make room, and when it is empty that line is left out. For example, installed("SERVER",
// "SERVER.OL1") tells that the server file became SERVER.OLD and that the former SERVER.OLD is now
// SERVER.OL1.
std::string installed(const std::string& serverBase, const std::string& earlier = "") {
    std::string text = "\n\n  The new Loader file LOADER.EXE has been successfully installed.\n  The original Server file has "
                       "been renamed to " + serverBase + ".OLD.\n";
    if (!earlier.empty()) text += "  The earlier backup has been renamed to " + earlier + ".\n";
    return text + "\n";
}

// Two loaders of different lengths and ever higher levels, and the original server file.
struct Versions {
    // Must stay declared above `original`, which is built from it: members are initialised in the
    // order of their declaration.
    ServerSample server;
    Bytes original = samples::makeServer(server);

    // Run 0 gives 6000 bytes at level 2, run 1 gives 7000 bytes at level 3, run 2 gives 6000 bytes
    // at level 4. The length differs from one run to the next, and the level keeps rising, so the
    // expected outputs contain no question about an equal or newer loader.
    static LoaderSample loader(std::size_t run) {
        LoaderSample sample;
        sample.length = run % 2 == 0 ? 6000 : 7000;
        sample.loaderLevel = static_cast<std::uint32_t>(2 + run);
        return sample;
    }
    // The server file after an exchange with the loader of `run`: the same whatever came before.
    Bytes after(std::size_t run) const { return expectedTarget(loader(run), server); }
};

TEST(SecondRun, TheSameLoaderAgainChangesNothing) {
    TempFolder folder;
    const Versions versions;
    samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(Versions::loader(0)));
    samples::writeFile(folder / "SERVER.EXE", versions.original);
    // Asserted, because the rest of the test means nothing unless the first exchange went through.
    ASSERT_EQ(runKedro(folder, {"LOADER.EXE", "SERVER.EXE"}).status, 0);

    // Found before the question, with nothing written: no answer is needed, and --no or a
    // full set of backups changes nothing either.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"LOADER.EXE", "SERVER.EXE"}, std::vector<std::string>{"--no", "LOADER.EXE", "SERVER.EXE"},
          std::vector<std::string>{"--check", "LOADER.EXE", "SERVER.EXE"}}) {
        SCOPED_TRACE(arguments[0]);
        const ProcessResult again = runKedro(folder, arguments);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(again.output, kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") +
                                    "\n\n  The Loader file LOADER.EXE is already installed in SERVER.EXE; nothing was "
                                    "changed.\n\n");
    }
    // Three further runs have added no SERVER.OL1. A second real exchange would have moved
    // SERVER.OLD there and put the exchanged file in its place.
    EXPECT_EQ(entries(folder.path), (std::vector<std::string>{"LOADER.EXE", "SERVER.EXE", "SERVER.OLD"}));
    EXPECT_EQ(readWholeFile(folder / "SERVER.OLD"), asText(versions.original)) << "the original stays the backup";
    EXPECT_EQ(readWholeFile(folder / "SERVER.EXE"), asText(versions.after(0)));
}

TEST(SecondRun, AnotherLoaderKeepsTheOriginalAsTheFirstNumberedBackup) {
    TempFolder folder;
    const Versions versions;
    samples::writeFile(folder / "SERVER.EXE", versions.original);
    // Run 0 turns the original into SERVER.OLD. Run 1 finds that name in use, so the original
    // moves on to SERVER.OL1 and the result of run 0 becomes SERVER.OLD.
    for (std::size_t run = 0; run < 2; ++run) {
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(Versions::loader(run)));
        const ProcessResult result = runKedro(folder, {"LOADER.EXE", "SERVER.EXE"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") + kInstalling +
                                     installed("SERVER", run == 0 ? "" : "SERVER.OL1"));
    }
    EXPECT_EQ(entries(folder.path), (std::vector<std::string>{"LOADER.EXE", "SERVER.EXE", "SERVER.OL1", "SERVER.OLD"}));
    EXPECT_EQ(readWholeFile(folder / "SERVER.OL1"), asText(versions.original));
    EXPECT_EQ(readWholeFile(folder / "SERVER.OLD"), asText(versions.after(0)));
    EXPECT_EQ(readWholeFile(folder / "SERVER.EXE"), asText(versions.after(1)));
}

TEST(SecondRun, TenRunsInARowKeepEveryBackupAndThenNoNameIsLeft) {
    TempFolder folder;
    const Versions versions;
    samples::writeFile(folder / "SERVER.EXE", versions.original);
    // Ten exchanges use up the names: the first makes SERVER.OLD, and each of the other nine moves
    // the current SERVER.OLD to the next number, from SERVER.OL1 to SERVER.OL9.
    for (std::size_t run = 0; run < 10; ++run) {
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(Versions::loader(run)));
        ASSERT_EQ(runKedro(folder, {"LOADER.EXE", "SERVER.EXE"}).status, 0) << "run " << run + 1;
    }
    // Filled in the order entries() returns: digits sort before letters, so the numbered backups
    // come before SERVER.OLD.
    std::vector<std::string> expected = {"LOADER.EXE", "SERVER.EXE"};
    for (int n = 1; n <= 9; ++n) expected.push_back("SERVER.OL" + std::to_string(n));
    expected.push_back("SERVER.OLD");
    EXPECT_EQ(entries(folder.path), expected);
    // Higher numbers are younger: SERVER.OL1 is the original, SERVER.OL9 the eighth exchange's.
    EXPECT_EQ(readWholeFile(folder / "SERVER.OL1"), asText(versions.original));
    for (std::size_t n = 2; n <= 9; ++n) {
        // The offset is 2 because SERVER.OL1 holds the original and runs count from 0: SERVER.OL2
        // has the result of run 0, and SERVER.OL9 that of run 7.
        EXPECT_EQ(readWholeFile(folder / ("SERVER.OL" + std::to_string(n))), asText(versions.after(n - 2))) << n;
    }
    // The result of run 8 is the latest backup and that of run 9 the live file. With these the
    // count closes: the original and ten results lie in eleven files, and none was overwritten.
    EXPECT_EQ(readWholeFile(folder / "SERVER.OLD"), asText(versions.after(8)));
    EXPECT_EQ(readWholeFile(folder / "SERVER.EXE"), asText(versions.after(9)));

    // Loader 10 has not been installed yet, so this run would need one more backup name. The
    // expected text has the paths but not kInstalling, so the refusal comes before the exchange is
    // announced.
    samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(Versions::loader(10)));
    const ProcessResult eleventh = runKedro(folder, {"LOADER.EXE", "SERVER.EXE"});
    EXPECT_EQ(eleventh.status, 1);
    EXPECT_EQ(eleventh.output, kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") +
                                   "\a\n  ERROR: No backup name is left after SERVER.OL9; remove or rename the old "
                                   "backups first!\n\n");
    EXPECT_EQ(entries(folder.path), expected) << "nothing was written";
    EXPECT_EQ(readWholeFile(folder / "SERVER.EXE"), asText(versions.after(9)));

    // The tenth loader again needs no backup name: it is already installed.
    samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(Versions::loader(9)));
    // The input is empty, so a question would find no answer. Status 0 with the same full folder
    // shows that the test for an installed loader comes before the search for a backup name.
    const ProcessResult again = runKedro(folder, {"LOADER.EXE", "SERVER.EXE"}, "");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.output, kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") +
                                "\n\n  The Loader file LOADER.EXE is already installed in SERVER.EXE; nothing was changed.\n\n");
    EXPECT_EQ(entries(folder.path), expected);
}

// A third path once left the server path at its default, and exchanged a file nobody named.
TEST(Arguments, ThreeOrFourPathsAreRefusedWithNothingOpened) {
    const std::vector<std::vector<std::string>> cases = {
        {"LOADER.EXE", "MYSERVER.EXE", "typo"},
        {"LOADER.EXE", "MYSERVER.EXE", "typo", "more"},
        {"--output", "NEW.EXE", "LOADER.EXE", "MYSERVER.EXE", "typo"},
        {"--check", "LOADER.EXE", "MYSERVER.EXE", "typo"},
        {"--image", "vm.img", "LOADER.EXE", "MYSERVER.EXE", "typo"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        TempFolder folder;
        LoaderSample loader;
        ServerSample server;
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
        samples::writeFile(folder / "MYSERVER.EXE", samples::makeServer(server));
        // Puts a server file where the default path leads inside the test folder. A run that fell
        // back to the default would find something to exchange and leave a backup beside it, which
        // the last expectation would catch.
        fs::create_directories(folder / "C:/VXSERVER");
        samples::writeFile(folder / "C:/VXSERVER/SERVER.EXE", samples::makeServer(server));
        const ProcessResult result = runKedro(folder, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner + kTooManyArguments);
        // One list serves for all the cases: NEW.EXE from the --output case must not appear. The
        // --image case names a vm.img that does not exist and still gets the message about the
        // arguments, so the paths are counted before the image is opened.
        EXPECT_EQ(entries(folder.path), (std::vector<std::string>{"C:/", "LOADER.EXE", "MYSERVER.EXE"}));
        EXPECT_EQ(entries(folder / "C:/VXSERVER"), (std::vector<std::string>{"SERVER.EXE"})) << "the default is untouched";
    }
}

// ---- Name forms: a drive prefix on POSIX is part of the name, in the current folder.

struct NameForm {
    // Becomes part of the test's name, where gtest accepts only letters, digits and underscores.
    const char* name;
    std::string serverFile;  // the file as it lies in the folder
    std::string argument;    // the server path given
    bool driveFolder;        // a folder named "C:" is there too
    std::string backupBase;  // as the success message names it
    // All entries after the run, in the byte order of entries(), which is why c:s.OLD and c:s.exe
    // stand behind LOADER.EXE.
    std::vector<std::string> after;
};

class NameForms : public ::testing::TestWithParam<NameForm> {};

TEST_P(NameForms, TheFileIsExchangedInTheFolderThatHoldsIt) {
    const NameForm& c = GetParam();
    TempFolder folder;
    LoaderSample loader;
    ServerSample server;
    samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
    samples::writeFile(folder / c.serverFile, samples::makeServer(server));
    if (c.driveFolder) {
        fs::create_directories(folder / "C:");
        // A marker file: if "C:" were taken for a folder or a drive, the exchange would leave its
        // files in here, and the check at the end wants KEEP alone.
        samples::writeFile(folder / "C:/KEEP", Bytes(3, 3));
    }
    const ProcessResult result = runKedro(folder, {"LOADER.EXE", c.argument});
    EXPECT_EQ(result.status, 0);
    // The path is shown as it was typed, but the base name in the message depends on the form:
    // C:S.EXE is reported as S.OLD and ./C:S.EXE as C:S.OLD, while the file made is C:S.OLD in
    // both cases.
    EXPECT_EQ(result.output, kBanner + pathsShown(c.argument, "LOADER.EXE") + kInstalling + installed(c.backupBase));
    EXPECT_EQ(entries(folder.path), c.after);
    EXPECT_EQ(readWholeFile(folder / c.serverFile), asText(expectedTarget(loader, server)));
    if (c.driveFolder) {
        EXPECT_EQ(entries(folder / "C:"), (std::vector<std::string>{"KEEP"}));
    }
}

// C:S.EXE and ./C:S.EXE are each tried with and without a folder "C:" beside them. Only the entry
// "C:/" may differ between the two outcomes.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameForms,
    ::testing::Values(
        NameForm{"DrivePrefix", "C:S.EXE", "C:S.EXE", false, "S", {"C:S.EXE", "C:S.OLD", "LOADER.EXE"}},
        NameForm{"DrivePrefixBesideADriveFolder", "C:S.EXE", "C:S.EXE", true, "S",
                 {"C:/", "C:S.EXE", "C:S.OLD", "LOADER.EXE"}},
        NameForm{"LowerCaseKeepsItsCase", "c:s.exe", "c:s.exe", false, "s", {"LOADER.EXE", "c:s.OLD", "c:s.exe"}},
        NameForm{"DotSlash", "C:S.EXE", "./C:S.EXE", false, "C:S", {"C:S.EXE", "C:S.OLD", "LOADER.EXE"}},
        NameForm{"DotSlashBesideADriveFolder", "C:S.EXE", "./C:S.EXE", true, "C:S",
                 {"C:/", "C:S.EXE", "C:S.OLD", "LOADER.EXE"}}),
    [](const auto& tested) { return std::string(tested.param.name); });

// Linux lists the flock locks of the system with the inode each is on.
bool folderIsLocked(const std::string& folder) {
    struct stat info {};
    // A folder that cannot be examined counts as not locked, so the caller's wait runs to its
    // limit and the assertion after it fails.
    if (::stat(folder.c_str(), &info) != 0) return false;
    std::ifstream locks("/proc/locks");
    // In a line of /proc/locks the inode stands between a colon and a space. Both are part of the
    // search text, so that inode 12 matches neither 112 nor 123.
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

TEST(NameFormsTogether, TwoNamesOfOneFileTakeOneLock) {
    TempFolder folder;
    LoaderSample loader;
    ServerSample server;
    server.loaderLevel = loader.loaderLevel;  // the first run waits at the question
    const Bytes serverBytes = samples::makeServer(server);
    samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
    samples::writeFile(folder / "C:S.EXE", serverBytes);
    fs::create_directories(folder / "C:");
    // The FIFO must exist before the first run starts, as the shell's redirection opens it for
    // reading. In the shell line "$0" is the binary and "$@" its two arguments; exec puts kedro in
    // the shell's place, so the started process is kedro itself.
    ASSERT_EQ(::mkfifo((folder / "answer").c_str(), 0600), 0);

    // The first run reads its answer from a FIFO that this test holds open.
    StartedProcess first = startProcess("/bin/sh", {"-c", "exec \"$0\" \"$@\" < answer", KEDRO_BINARY, "LOADER.EXE", "C:S.EXE"},
                                        folder.path);
    // Opening a FIFO for writing blocks until a reader has opened it, so this returns once the
    // shell has got that far. While this end stays open and nothing is written, the first run's
    // read waits instead of meeting the end of the input.
    const int answer = ::open((folder / "answer").c_str(), O_WRONLY);
    ASSERT_GE(answer, 0);
    // Waits up to 1000 times 10 ms, about ten seconds, for the lock to show up. Without this the
    // second run could reach the folder first and carry out the exchange itself.
    for (int i = 0; i < 1000 && !folderIsLocked(folder.path); ++i) ::usleep(10000);
    ASSERT_TRUE(folderIsLocked(folder.path)) << "the first run holds the folder";

    // The refusal names the path as this run was given it. Neither the paths nor a question are
    // printed before it, so the default answer "y" is not used.
    const ProcessResult second = runKedro(folder, {"LOADER.EXE", "./C:S.EXE"});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.output, kBanner + "\a\n  ERROR: Another exchange is running in the folder of ./C:S.EXE!\n\n");

    // Only now may the first run go on, and this has to happen before finish(), which would
    // otherwise wait for a run that is itself waiting. The "n" declines the exchange: status 1, no
    // C:S.OLD, and the server file as it was.
    ASSERT_EQ(::write(answer, "n", 1), 1);
    ::close(answer);
    const ProcessResult firstResult = first.finish();
    EXPECT_EQ(firstResult.status, 1);
    EXPECT_EQ(entries(folder.path), (std::vector<std::string>{"C:/", "C:S.EXE", "LOADER.EXE", "answer"}));
    EXPECT_EQ(readWholeFile(folder / "C:S.EXE"), asText(serverBytes));
}

TEST(SymbolicLink, TheFileItNamesIsExchangedInItsOwnFolderAndTheLinkStays) {
    TempFolder folder;
    LoaderSample loader;
    ServerSample server;
    samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
    fs::create_directories(folder / "real");
    fs::create_directories(folder / "srv");
    samples::writeFile(folder / "real/SERVER.EXE", samples::makeServer(server));
    // The target is resolved from srv/, where the link lies, and not from the folder in which the
    // run starts.
    fs::create_symlink("../real/SERVER.EXE", folder / "srv/SERVER.EXE");

    const ProcessResult result = runKedro(folder, {"LOADER.EXE", "srv/SERVER.EXE"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + pathsShown("srv/SERVER.EXE", "LOADER.EXE") + kInstalling + installed("SERVER"));
    EXPECT_EQ(entries(folder / "srv"), (std::vector<std::string>{"SERVER.EXE@"}));
    // The link must keep its text. Had the exchange renamed a new file over srv/SERVER.EXE, the
    // link would be gone and real/SERVER.EXE would still be the old file.
    EXPECT_EQ(fs::read_symlink(folder / "srv/SERVER.EXE"), "../real/SERVER.EXE");
    EXPECT_EQ(entries(folder / "real"), (std::vector<std::string>{"SERVER.EXE", "SERVER.OLD"}));
    EXPECT_EQ(readWholeFile(folder / "real/SERVER.EXE"), asText(expectedTarget(loader, server)));
    EXPECT_EQ(readWholeFile(folder / "real/SERVER.OLD"), asText(samples::makeServer(server)));

    // A restore follows the link the same way.
    const std::string realBackup = fs::canonical(folder / "real").string() + "/SERVER.OLD";
    // The message gives the backup by its resolved full path, so the expected text is built with
    // fs::canonical, which also resolves links above the temporary folder. The server path is
    // still shown as typed.
    const ProcessResult restored = runKedro(folder, {"--restore", "srv/SERVER.EXE"});
    EXPECT_EQ(restored.status, 0);
    EXPECT_EQ(restored.output, kBanner + "\n\n  The Server file srv/SERVER.EXE has been restored from " + realBackup +
                                   ".\n  The replaced Server file has been renamed to SERVER.OLD.\n\n");
    EXPECT_EQ(entries(folder / "srv"), (std::vector<std::string>{"SERVER.EXE@"}));
    EXPECT_EQ(entries(folder / "real"), (std::vector<std::string>{"SERVER.EXE", "SERVER.OLD"}));
    // The two contents have changed places: the original is live again, and the file made by the
    // exchange is now SERVER.OLD, so the restore loses neither.
    EXPECT_EQ(readWholeFile(folder / "real/SERVER.EXE"), asText(samples::makeServer(server)));
    EXPECT_EQ(readWholeFile(folder / "real/SERVER.OLD"), asText(expectedTarget(loader, server)));
}

// ---- A backup name that cannot be used is refused before anything is written, by the run
// and by --check alike.

struct TakenName {
    const char* name;
    std::string server;  // the server file's name in srv/
    // Called once the loader and the server file are in place, to put the obstacle at the backup
    // name. It does nothing in the case where the length of the name is the obstacle.
    std::function<void(const TempFolder&)> take;
    std::string backupShown;
    // The system's text for the error, in the wording used on Linux.
    std::string reason;
};

class TakenBackupNames : public ::testing::TestWithParam<TakenName> {};

TEST_P(TakenBackupNames, AreRefusedBeforeAnythingIsWritten) {
    const TakenName& c = GetParam();
    // Each pass gets a new folder with its own obstacle, so the --check pass does not depend on
    // what the run before it left.
    for (const bool check : {false, true}) {
        SCOPED_TRACE(check ? "--check" : "run");
        TempFolder folder;
        LoaderSample loader;
        ServerSample server;
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
        fs::create_directories(folder / "srv");
        samples::writeFile(folder / ("srv/" + c.server), samples::makeServer(server));
        c.take(folder);
        // Listed after the obstacle is in place, so that the comparison below finds a renamed or
        // removed entry as well as a working file left behind.
        const std::vector<std::string> before = entries(folder / "srv");
        std::vector<std::string> arguments = {"LOADER.EXE", "srv/" + c.server};
        if (check) arguments.insert(arguments.begin(), "--check");
        const ProcessResult result = runKedro(folder, arguments);
        EXPECT_EQ(result.status, 1);
        // The paths are shown but kInstalling is not: the refusal falls after the files were
        // accepted and before the exchange is announced.
        EXPECT_EQ(result.output, kBanner + pathsShown("srv/" + c.server, "LOADER.EXE") + "\a\n  ERROR: Backup name " +
                                     c.backupShown + " cannot be used : " + c.reason + "\n\n\n");
        EXPECT_EQ(entries(folder / "srv"), before);
        EXPECT_EQ(readWholeFile(folder / ("srv/" + c.server)), asText(samples::makeServer(server)));
    }
}

// 252 bytes and ".OLD" make 256, one more than the 255 that common Linux file systems allow in a
// name. The server file itself still fits, so it can be created and opened, and only its backup
// name fails.
const std::string kLongName(252, 'S');

// The folder case also makes an entry inside SERVER.OLD, so that folder is not empty. The link
// points to a name that does not exist: a test that follows links would call SERVER.OLD free, yet
// the name is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, TakenBackupNames,
    ::testing::Values(
        TakenName{"Folder", "SERVER.EXE", [](const TempFolder& f) { fs::create_directories(f / "srv/SERVER.OLD/keep"); },
                  "srv/SERVER.OLD", "Is a directory"},
        TakenName{"SymbolicLink", "SERVER.EXE",
                  [](const TempFolder& f) { fs::create_symlink("elsewhere", f / "srv/SERVER.OLD"); }, "srv/SERVER.OLD",
                  "Too many levels of symbolic links"},
        TakenName{"Fifo", "SERVER.EXE", [](const TempFolder& f) { ::mkfifo((f / "srv/SERVER.OLD").c_str(), 0600); },
                  "srv/SERVER.OLD", "Invalid argument"},
        TakenName{"TooLong", kLongName, [](const TempFolder&) {}, "srv/" + kLongName + ".OLD", "File name too long"}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(CheckOnly, AServerFileThatIsItselfABackupIsReportedAsTheRunWouldEnd) {
    for (const std::string name : {"SERVER.OLD", "SERVER.OL3"}) {
        SCOPED_TRACE(name);
        TempFolder folder;
        LoaderSample loader;
        ServerSample server;
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
        samples::writeFile(folder / name, samples::makeServer(server));
        // With --check the failed rename is a forecast: the text is the one the run would end
        // with, although nothing is renamed. The listing at the end shows the server file under
        // its own name and no SERVER$$.SWP.
        const ProcessResult result = runKedro(folder, {"--check", "LOADER.EXE", name});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner + pathsShown(name, "LOADER.EXE") + "\a\n\n  Error renaming file SERVER$$.SWP to " +
                                     name + "\n");
        EXPECT_EQ(entries(folder.path), (std::vector<std::string>{"LOADER.EXE", name}));
    }
}

}  // namespace
}  // namespace kedro::testing

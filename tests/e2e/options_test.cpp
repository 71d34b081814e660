// The options of the command line, through the real binary.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cli/options.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"
#include "support/usage_text.h"

namespace kedro::testing {
namespace {

// The folder goes to runProcess with the arguments, so tests can name sample files by bare names
// such as SERVER.EXE. Tests that need standard input or special output call runProcess themselves.
ProcessResult kedro(const TempFolder& folder, const std::vector<std::string>& arguments) {
    return runProcess(KEDRO_BINARY, arguments, folder.path);
}

// Change the fields of server and loader first, then call write(): the files are built from the
// samples at that moment, and later changes do not reach the disk. Each pair has its own folder,
// so one test's exchange cannot disturb another's.
struct SamplePair {
    TempFolder folder;
    ServerSample server;
    LoaderSample loader;
    void write() {
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
        samples::writeFile(folder / "SERVER.EXE", samples::makeServer(server));
    }
};

// --help's options are the ones the documents name (documented_options_test.cpp checks the
// set); here its head as the program prints it, the columns of its list and its end.
TEST(Options, HelpVersionAndUnknownOptions) {
    TempFolder folder;
    const ProcessResult help = kedro(folder, {"--help"});
    EXPECT_EQ(help.status, 0);
    const std::string head = kBanner + kUsage + "  OPTIONS (first argument only):\n";
    // This and the next check are ASSERTs because the arithmetic below relies on them. With
    // nothing after the head, the length of the list, size - head - 1, would wrap around to a huge
    // number.
    ASSERT_EQ(help.output.substr(0, head.size()), head);
    ASSERT_GE(help.output.size(), head.size() + 2);
    EXPECT_EQ(help.output.substr(help.output.size() - 2), "\n\n") << "the list ends with a blank line";
    // Each line of the list: an option at column 10, its text (if on the same line) at column
    // 28, or the text of the option above going on at column 28.
    std::istringstream list(help.output.substr(head.size(), help.output.size() - head.size() - 1));
    std::size_t optionLines = 0;
    // The list was cut one character short: an ending of "\n\n" leaves a single "\n", which
    // getline consumes, so the closing blank line never reaches the loop.
    for (std::string line; std::getline(list, line);) {
        SCOPED_TRACE(line);
        // The index of the first character that is not a space is also the line's column, counted
        // from 0. It is npos for an empty line or one of spaces alone.
        const std::size_t text = line.find_first_not_of(' ');
        ASSERT_NE(text, std::string::npos) << "a blank line inside the list";
        if (text == 10) {
            EXPECT_EQ(line[10], '-');
            // Two spaces in a row mark the end of the option; a single space, as before an
            // option's value, does not. An option of 6 characters fills columns 10 to 15, so the
            // gap starts at 16 and the text must start at 28. Without a gap, the text has to be on
            // the next line.
            const std::size_t gap = line.find("  ", text);
            if (gap != std::string::npos) {
                EXPECT_EQ(line.find_first_not_of(' ', gap), 28u);
            }
            ++optionLines;
        } else {
            EXPECT_EQ(text, 28u);
        }
    }
    // Continuation lines alone would pass the loop, so the count makes sure that real option lines
    // were seen.
    EXPECT_GE(optionLines, 10u);
    // Comparing with the program's own list cannot show a misaligned column, since both sides
    // would have it. That is why the columns are checked separately above.
    EXPECT_EQ(help.output, kBanner + kUsage + optionsText(true))
        << "the binary prints the program's own list, with the disk images' options";
    const ProcessResult shortHelp = kedro(folder, {"-h"});
    EXPECT_EQ(shortHelp.status, 0);
    EXPECT_EQ(shortHelp.output, help.output);
    ProcessResult result = kedro(folder, {"--version"});
    EXPECT_EQ(result.status, 0);
    // The version is joined to the literals at compile time, so KEDRO_VERSION must be a string
    // literal. No banner comes before it, unlike the other outputs here.
    EXPECT_EQ(result.output, "KEDRO " KEDRO_VERSION "\n");
    result = kedro(folder, {"--frobnicate", "x"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: Unknown option --frobnicate\n" + kUsage + kOptionsHint);
    // A question mark still asks for the usage text alone.
    result = kedro(folder, {"--?"});
    // Asking for usage this way counts as a failure, with status 1, while --help gives 0.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + kUsage);
}

TEST(Options, DoubleDashMakesEveryArgumentAPath) {
    SamplePair pair;
    pair.write();
    // The loader now has the name of a real option. Without the leading "--" the run below would
    // print the help instead of opening this file.
    std::filesystem::rename(pair.folder / "LOADER.EXE", pair.folder / "-h");
    ProcessResult result = kedro(pair.folder, {"--", "-h", "SERVER.EXE"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + pathsShown("SERVER.EXE", "-h") + kInstalling + successText("-h", "SERVER"));
    // The question mark does not bring up the usage text here: after "--" the argument is a path,
    // and a missing one.
    result = kedro(pair.folder, {"--", "what?"});
    EXPECT_EQ(result.output, kBanner + "\a\n  Error opening file what? : No such file or directory\n\n\n");
}

TEST(Options, InfoTellsWhatTheRecordsHold) {
    SamplePair pair;
    pair.write();
    samples::writeFile(pair.folder / "SHORT", Bytes(100));
    const ProcessResult result = kedro(pair.folder, {"--info", "LOADER.EXE", "SERVER.EXE"});
    EXPECT_EQ(result.status, 0);
    // The server's positions are absolute: with the OS image at 5000, the version block at 5160
    // lies 160 bytes into it, the two reloc offsets 40 and 80, and the chain head 300. The OS
    // lines and the link lines appear for the server file only.
    EXPECT_EQ(result.output, kBanner +
                                 "\n  File: LOADER.EXE\n"
                                 "    Kind:                 loader file\n"
                                 "    Loader type:          \"DOS/V Loader\"\n"
                                 "    Swap format:          272 (0x110)\n"
                                 "    Version record:       4.10.0, loader level 2\n"
                                 "\n  File: SERVER.EXE\n"
                                 "    Kind:                 server file\n"
                                 "    Loader type:          \"DOS/V Loader\"\n"
                                 "    Swap format:          272 (0x110)\n"
                                 "    Version record:       4.10.0, loader level 1\n"
                                 "    OS image position:    5000 (0x1388)\n"
                                 "    OS image signature:   found\n"
                                 "    OS version block:     4.10.0 at 5160 (0x1428)\n"
                                 "    relocOffset1:         5040 (0x13B0)\n"
                                 "    relocOffset2:         5080 (0x13D8)\n"
                                 "    Link chain head:      5300 (0x14B4)\n"
                                 "    Link nodes:           3\n\n");
    // An unusable file does not end the report: the missing one after it still gets its entry, and
    // the status is 1.
    const ProcessResult other = kedro(pair.folder, {"--info", "SHORT", "missing"});
    EXPECT_EQ(other.status, 1);
    EXPECT_EQ(other.output,
              kBanner +
                  "\n  File: SHORT\n"
                  "    Kind:                 neither: not a valid Loader file, not a valid Server file (shorter than 4096 bytes)\n"
                  "\n  File: missing\n"
                  "    Kind:                 cannot be opened: No such file or directory\n\n");
}

TEST(Options, InfoNamesAFileOf2GiBAndEscapesTheTypeStringsControlBytes) {
    SamplePair pair;
    // The bytes include a terminal's clear-screen sequence (ESC [2J). The expected text shows them
    // as \x1b, \x7f and \xe9 and doubles the real backslash, so an escape cannot be confused with
    // a backslash in the string.
    pair.loader.typeString = "DOS\x1b[2J\\V\x7f\xe9";
    pair.write();
    std::error_code error;
    // 4 GiB plus 5 bytes: a length cut to 32 bits would be 5 and give the "shorter than 4096
    // bytes" message instead.
    std::filesystem::resize_file(pair.folder / "SERVER.EXE", (1ull << 32) + 5, error);
    if (error) GTEST_SKIP() << "no sparse files here";
    const ProcessResult result = kedro(pair.folder, {"--info", "SERVER.EXE", "LOADER.EXE"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner +
                                 "\n  File: SERVER.EXE\n"
                                 "    Kind:                 neither: not a valid Loader file, not a valid Server file (2 GiB or larger)\n"
                                 "\n  File: LOADER.EXE\n"
                                 "    Kind:                 loader file\n"
                                 "    Loader type:          \"DOS\\x1b[2J\\\\V\\x7f\\xe9\"\n"
                                 "    Swap format:          272 (0x110)\n"
                                 "    Version record:       4.10.0, loader level 2\n\n");
}

// The time is kept beside the bytes so that rewriting a file with identical content can show up
// too. Owner and mode are not compared.
struct Snapshot {
    std::string bytes;
    std::filesystem::file_time_type modified;
    // Comparing two maps with == compares their values, so EXPECT_EQ on whole snapshots needs this
    // operator.
    bool operator==(const Snapshot&) const = default;
};

// Keyed by file name, so a file added, removed or renamed makes two snapshots differ as well. It
// does not go into subfolders, and it reads each entry as a file.
std::map<std::string, Snapshot> snapshot(const TempFolder& folder) {
    std::map<std::string, Snapshot> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path)) {
        files[entry.path().filename().string()] = Snapshot{readWholeFile(entry.path().string()), entry.last_write_time()};
    }
    return files;
}

TEST(Options, InfoAndCheckLeaveEveryFileAsItWasEvenOnALoop) {
    SamplePair pair;
    pair.server.lastNext = pair.server.absolute(300);  // back to the first node
    pair.server.loaderLevel = 2;                       // a run would ask
    pair.write();
    // Taken after write(), so that only what the program does can make a difference.
    const auto before = snapshot(pair.folder);

    const ProcessResult info = kedro(pair.folder, {"--info", "SERVER.EXE"});
    EXPECT_EQ(info.status, 1) << "a chain that loops would fail an exchange";
    EXPECT_NE(info.output.find("    Link nodes:           3, then the chain comes back to 5300 (0x14B4) (it loops)\n"),
              std::string::npos)
        << info.output;

    const ProcessResult check = kedro(pair.folder, {"--check", "LOADER.EXE", "SERVER.EXE"});
    EXPECT_EQ(check.status, 1) << "the run would refuse the chain before it asks";
    // The paths are shown in the order server, loader, the reverse of the command line. The text
    // ends at the error, without the question that equal levels would bring.
    EXPECT_EQ(check.output, kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") +
                                "\a\n\n  ERROR: KPX link chain in Server file SERVER.EXE loops!\n");
    // One comparison covers both runs, --info and --check.
    EXPECT_EQ(snapshot(pair.folder), before);
}

TEST(Options, CheckFailsWithTheMessageOfTheRun) {
    SamplePair pair;
    pair.server.typeString = "NEC PC98 loader";
    pair.write();
    const auto before = snapshot(pair.folder);
    const ProcessResult result = kedro(pair.folder, {"--check", "LOADER.EXE", "SERVER.EXE"});
    EXPECT_EQ(result.status, 1);
    // No paths are shown here: the type strings are compared before that point, whereas the loop
    // in the chain is found after it.
    EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: Loader Type Strings do not match!\n\n" +
                                 typesAndLevels("2", "1", "\"DOS/V Loader\"", "\"NEC PC98 loader\""));
    EXPECT_EQ(snapshot(pair.folder), before);
    // With no paths it checks the defaults.
    const ProcessResult defaults = kedro(pair.folder, {"--check"});
    // On this platform a backslash is an ordinary character in a file name, so the whole default
    // is one name, which the test folder does not have. The message names the loader, not the
    // server file.
    EXPECT_EQ(defaults.output, kBanner + "\a\n  Error opening file C:\\VXSERVER\\LOADER.EXE : No such file or directory\n\n\n");
}

TEST(Options, AsRootTheNewServerFileKeepsTheOwnerAndGroupOfTheOldOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    SamplePair pair;
    pair.write();
    const std::string server = pair.folder / "SERVER.EXE";
    ASSERT_EQ(::chown(server.c_str(), 4321, 8765), 0);
    // The mode is set after the owner because chown can clear the set-group-id bit.
    ASSERT_EQ(::chmod(server.c_str(), 02750), 0);
    ASSERT_EQ(kedro(pair.folder, {"LOADER.EXE", "SERVER.EXE"}).status, 0);
    struct stat info {};
    ASSERT_EQ(::stat(server.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 4321u);
    EXPECT_EQ(info.st_gid, 8765u);
    // The mask 07777 keeps the set-id and sticky bits along with the permissions and drops the
    // file type that st_mode also holds.
    EXPECT_EQ(info.st_mode & 07777, 02750u) << "the set-group-id bit is set again after the change of owner";
}

TEST(Options, TheNewServerFileKeepsTheOldOnesPermissionBits) {
    // Three different modes, so a new file made with one fixed mode could not pass. The trace
    // prints them in decimal: 0640 appears as 416.
    for (const auto mode : {0640, 0755, 0600}) {
        SCOPED_TRACE(mode);
        // A fresh pair for each mode, since the run replaces the server file.
        SamplePair pair;
        pair.write();
        ASSERT_EQ(::chmod((pair.folder / "SERVER.EXE").c_str(), static_cast<mode_t>(mode)), 0);
        ASSERT_EQ(kedro(pair.folder, {"LOADER.EXE", "SERVER.EXE"}).status, 0);
        struct stat info {};
        ASSERT_EQ(::stat((pair.folder / "SERVER.EXE").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, static_cast<mode_t>(mode));
    }
}

TEST(Options, AStandardOutputThatFailsOrWasClosedFailsTheOutputsResultAndIsSaidOnStandardError) {
    SamplePair pair;
    pair.server.loaderLevel = 2;  // a run asks
    pair.write();
    struct Case {
        std::vector<std::string> arguments;
        bool closed;  // else /dev/full
        int status;
        std::string error;
    };
    // Writing to /dev/full fails with ENOSPC and writing to a closed descriptor with EBADF; these
    // are the system's texts for the two.
    const std::string full = "kedro: write error: No space left on device\n";
    const std::string closed = "kedro: write error: Bad file descriptor\n";
    const std::vector<Case> cases = {
        {{"--version"}, false, 1, full},
        {{"--help"}, false, 1, full},
        {{"--info", "LOADER.EXE"}, false, 1, full},
        {{"--check", "LOADER.EXE", "SERVER.EXE"}, false, 1, full},
        {{"--version"}, true, 1, closed},
        {{"--check", "LOADER.EXE", "SERVER.EXE"}, true, 1, closed},
        // The exchange keeps its status; the new file is made.
        {{"--yes", "--output", "NEW.EXE", "LOADER.EXE", "SERVER.EXE"}, false, 0, full},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + (c.closed ? " closed" : " full"));
        ProcessOptions options;
        // Keeps standard error apart in result.errors, the one place where the failure can be read
        // once standard output is unusable.
        options.captureErrors = true;
        if (c.closed) {
            options.closedOutput = true;
        } else {
            options.outputFile = "/dev/full";
        }
        const ProcessResult result = runProcess(KEDRO_BINARY, c.arguments, pair.folder.path, "", options);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.errors, c.error);
    }
    // NEW.EXE is named by the last case alone, so its presence shows that the exchange was
    // completed although its output was lost.
    EXPECT_TRUE(fileExists(pair.folder / "NEW.EXE"));
    // A pipe nobody reads ends the run by its signal, as for any program in a pipeline: its
    // reading end is closed before the program starts.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ::close(pipeEnds[0]);
    // The reading end was closed before the fork, so neither process holds it and the child's
    // first write raises SIGPIPE. If exec fails, the child leaves with 127 through _exit, without
    // running the test program's own exit handlers.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::execl(KEDRO_BINARY, KEDRO_BINARY, "--help", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // This status is the raw one from waitpid: WTERMSIG means something only when WIFSIGNALED is
    // true, so the order of the two matters. A normal exit, 127 included, fails the check.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
}

TEST(Options, AnAnswerGivenAheadAndTheRefusalOfAThirdPathThroughTheBinary) {
    SamplePair pair;
    pair.server.loaderLevel = 2;  // a run asks
    pair.write();
    const std::string asked = kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") +
                              "\a  WARNING: The Server File contains a loader that is the same or newer\n"
                              "           than the Loader File you are attempting to swap in!\n\n" +
                              typesAndLevels("2", "2") + "  Do you want to continue anyway (y/n)? ";
    // The "y" waiting on standard input must lose to --no. The output shows no answer after the
    // question, while --yes below is echoed as "y".
    ProcessResult result = runProcess(KEDRO_BINARY, {"--no", "LOADER.EXE", "SERVER.EXE"}, pair.folder.path, "y");
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, asked + "\n\n  Program terminated by user.\n");
    result = kedro(pair.folder, {"LOADER.EXE", "SERVER.EXE", "C:\\VXSERVER\\SERVER.EXE"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner +
                                 "\a\n  ERROR: Too many arguments: give at most a loaderFilePath and a serverFilePath.\n" +
                                 kUsage + kOptionsHint);
    // This run comes last because it replaces the server file; the two refused runs before it need
    // the pair as it was written.
    result = kedro(pair.folder, {"--yes", "LOADER.EXE", "SERVER.EXE"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, asked + "y\n\n" + kInstalling + successText());
}

// What Python's JSON parser reads in `document`: the kind and the length of each file, or
// its complaint.
std::string parsedByPython(const TempFolder& folder, const std::string& document) {
    // Python's traceback then lands in the returned text, so a document it cannot parse fails the
    // caller's comparison with the reason visible.
    ProcessOptions options;
    options.errorsInOutput = true;
    const ProcessResult parsed = runProcess(
        PYTHON3,
        {"-c", "import json, sys\n"
               "files = json.load(sys.stdin)['files']\n"
               "print(' '.join(f['kind'] + ':' + str(f['length']) + ':' + str(f['linkCount']) for f in files))"},
        folder.path, document, options);
    return parsed.output;
}

TEST(Options, InfoAsJsonIsADocumentThatAJsonParserReads) {
    SamplePair pair;
    pair.loader.typeString = "DOS\x1b[2J\\V\x7f\xe9\"";
    pair.write();
    // A control byte must be escaped inside a JSON string, and 0xff never occurs in valid UTF-8,
    // so this name tests the writer's handling of file names as the type string does for file
    // content.
    samples::writeFile(pair.folder / "odd \x01\xff name", Bytes(100));
    ProcessOptions options;
    options.captureErrors = true;
    const ProcessResult result =
        runProcess(KEDRO_BINARY, {"--info", "--json", "LOADER.EXE", "SERVER.EXE", "odd \x01\xff name", "missing"},
                   pair.folder.path, "", options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.errors, "");
    // Searching backwards from position 0 can match only at 0, so this is a test of how the output
    // starts.
    EXPECT_EQ(result.output.rfind("{\"files\": [\n", 0), 0u) << "no banner: " << result.output;
    // JSON's null prints as None: only the server has a link count, and the missing file has no
    // length either. The short file still reports its 100 bytes.
    EXPECT_EQ(parsedByPython(pair.folder, result.output), "loader:6000:None server:14000:3 neither:100:None neither:None:None\n");
    // json.tool exits with a nonzero status on invalid JSON, so the status is enough here.
    const ProcessResult tool = runProcess(PYTHON3, {"-m", "json.tool"}, pair.folder.path, result.output);
    EXPECT_EQ(tool.status, 0);
}

}  // namespace
}  // namespace kedro::testing

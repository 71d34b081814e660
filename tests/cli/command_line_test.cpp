// The command line as a whole, on the in-memory platform: what it refuses, the answer given
// ahead, the dry run's status and output that does not get out.
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "support/exchange_fixture.h"
#include "support/banner.h"
#include "support/usage_text.h"

namespace kedro::testing {
namespace {

using Arguments = std::vector<std::string>;

// Runs whole command lines against an in-memory platform and compares the exit status, the text
// shown and the files left behind with what is expected. A test that needs the two files changes
// the samples in an Exchange first, then calls place(), then runCommandLine; the expected text is
// pieced together from shared constants. The question below is the one for a loader of level 2 and
// a server file of level 5, so it fits only runs whose server level was set to 5 before place().
const std::string kAsked = questionAsked("2", "5");

TEST(CommandLine, ThreePathsAreRefusedBeforeAnythingIsOpened) {
    // The paths are counted without the options: --output takes NEW as its value, which leaves L,
    // S and X. After "--" even "-h" is a path, so the last case has three paths and does not show
    // the help.
    std::vector<Arguments> cases = {Arguments{"L", "S", "X"}, Arguments{"L", "S", "X", "Y"},
                                    Arguments{"--check", "L", "S", "X"}, Arguments{"--output", "NEW", "L", "S", "X"},
                                    Arguments{"--yes", "L", "S", "X"}, Arguments{"--", "-h", "S", "X"}};
    cases.push_back({"--image", "vm.img", "L", "S", "X"});
    cases.push_back({"--image", "vm.img", "--check", "L", "S", "X"});
    for (const Arguments& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        Exchange exchange;
        exchange.place();
        exchange.platform.putFile("L", exchange.loaderBytes);
        exchange.platform.putFile("S", exchange.serverBytes);
        // Placing the files may itself count as operations, so the count is taken after it and
        // compared with the count after the run. L and S do exist, so the refusal cannot come from
        // a missing file.
        const std::size_t placed = exchange.platform.operationCount();
        EXPECT_EQ(runCommandLine(exchange.platform, arguments), 1);
        EXPECT_EQ(exchange.output(), kBanner + kTooManyArguments);
        EXPECT_EQ(exchange.platform.operationCount(), placed) << "nothing is opened";
    }
    // A question mark in the first argument is looked at first; --info takes any number.
    MemoryPlatform platform;
    // Three arguments again, yet the usage text is expected in place of the complaint about too
    // many; the status is still 1.
    EXPECT_EQ(runCommandLine(platform, {"?", "S", "X"}), 1);
    EXPECT_EQ(platform.output(), kBanner + kUsage);
}

TEST(CommandLine, EveryRefusalOfTheCommandLineEndsWithThePointerToTheOptions) {
    struct Case {
        Arguments arguments;
        std::string message;  // after the banner, before the pointer
    };
    // An unknown option brings the usage text between its message and the pointer, also when a
    // known option stands before it. The other refusals have only a blank line there.
    const std::vector<Case> cases = {
        {{"--frobnicate"}, "\a\n  ERROR: Unknown option --frobnicate\n" + kUsage},
        {{"--yes", "--frobnicate"}, "\a\n  ERROR: Unknown option --frobnicate\n" + kUsage},
        {{"--output"}, "\a\n  ERROR: --output needs the path of the new file\n\n"},
        {{"--image"}, "\a\n  ERROR: --image needs the path of the disk image\n\n"},
        {{"--restore", "A", "B"}, "\a\n  ERROR: --restore takes one serverFilePath at most\n\n"},
        {{"--yes", "--no"}, "\a\n  ERROR: --yes or --no is given once\n\n"},
        {{"--info"}, "\a\n  ERROR: --info needs at least one file\n\n"},
        {{"--image", "a.img", "--image", "b.img"}, "\a\n  ERROR: --image is given once\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        MemoryPlatform platform;
        EXPECT_EQ(runCommandLine(platform, c.arguments), 1);
        EXPECT_EQ(platform.output(), kBanner + c.message + kOptionsHint);
    }
}

TEST(CommandLine, AnAnswerGivenAheadAnswersTheQuestionAsTheKeyWould) {
    struct Case {
        Arguments arguments;
        int status;
        std::string answered;  // after the question
        std::string newFile;   // where the new file goes
    };
    const std::vector<Case> cases = {
        {{"--yes"}, 0, "y\n\n" + std::string(kInstalling) + successText(), kServer},
        {{"--yes", kLoader, kServer}, 0, "y\n\n" + std::string(kInstalling) + successText(), kServer},
        {{"--no"}, 1, kTerminatedByUser, ""},
        {{"--yes", "--output", "NEW.EXE"}, 0,
         "y\n\n" + std::string(kInstalling) + "\n\n  The new Server file NEW.EXE has been written.\n\n", "NEW.EXE"},
        {{"--no", "--", kLoader}, 1, kTerminatedByUser, ""},
        {{"--yes", "--", kLoader, kServer}, 0, "y\n\n" + std::string(kInstalling) + successText(), kServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Exchange exchange;
        exchange.server.loaderLevel = 5;  // a run asks
        exchange.place();
        // The key waiting is the opposite of the answer given ahead: "n" where the run should
        // succeed, "y" where it should stop. Were the key read after all, the status and the files
        // would come out the other way round.
        exchange.platform.setKeys(c.status == 0 ? "n" : "y");  // never read
        EXPECT_EQ(runCommandLine(exchange.platform, c.arguments), c.status);
        EXPECT_EQ(exchange.output(), kBanner + pathsShown() + kAsked + c.answered);
        // An empty newFile stands for a run that was declined: the server file keeps its bytes,
        // and the two files are the loader and the server, so no third file was left behind.
        if (c.newFile.empty()) {
            EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
            EXPECT_EQ(exchange.platform.fileNames().size(), 2u);
        } else {
            EXPECT_EQ(exchange.platform.file(c.newFile), expectedTarget(exchange.loader, exchange.server));
        }
        // Key input must be off again at the end, also when the answer came from the command line.
        EXPECT_FALSE(exchange.platform.keysActive());
    }
}

TEST(CommandLine, TheDryRunsStatusTellsWhetherARunWouldAskWhateverTheAnswerAhead) {
    struct Case {
        std::uint32_t serverLevel;
        const char* answer;  // before --check; empty: none
        int status;
    };
    // The loader's level is 2. A server level of 1 is older, so a run would not ask and the status
    // is 0; a level of 5 is newer, so a run would ask and the status is 2. --yes does not turn
    // that 2 into 0, nor --no into 1.
    for (const Case& c : {Case{1, "", 0}, Case{1, "--no", 0}, Case{5, "", 2}, Case{5, "--yes", 2}, Case{5, "--no", 2}}) {
        SCOPED_TRACE(std::to_string(c.serverLevel) + " " + c.answer);
        Exchange exchange;
        exchange.server.loaderLevel = c.serverLevel;
        exchange.place();
        Arguments arguments = {"--check"};
        if (*c.answer != 0) arguments.insert(arguments.begin(), c.answer);
        EXPECT_EQ(runCommandLine(exchange.platform, arguments), c.status);
        const std::string warned = c.status == 2 ? kSameOrNewerWarning + typesAndLevels("2", "5") : "";
        // The output is compared as a whole, so the warning must come without the question after
        // it. The file count then shows that the dry run created nothing.
        EXPECT_EQ(exchange.output(), kBanner + pathsShown() + warned + "  The exchange can go ahead.\n");
        EXPECT_EQ(exchange.platform.fileNames().size(), 2u);
    }
    // An exchange that is refused outright, here over the server's loader type, gives 1, which
    // keeps it apart from both 0 and 2.
    Exchange refused;
    refused.server.typeString = "NEC PC98 loader";
    refused.place();
    EXPECT_EQ(runCommandLine(refused.platform, {"--check"}), 1);
}

TEST(CommandLine, OutputThatDoesNotGetOutFailsTheCommandsWhoseResultItIsAndIsSaidOnce) {
    struct Case {
        Arguments arguments;
        std::uint32_t serverLevel;
        int status;  // with the output failing
    };
    // The new file is the result of --yes and --output, so these still give 0 when the text is
    // lost. For --check the text is the result: with a server level of 5 the status becomes 1, not
    // the 2 that would tell of a question.
    const std::vector<Case> cases = {
        {{"--help"}, 1, 1},           {{"--version"}, 1, 1},  {{"--info", kLoader, kServer}, 1, 1},
        {{"--check"}, 1, 1},          {{"--check"}, 5, 1},    {{"--yes"}, 5, 0},
        {{"--output", "NEW.EXE"}, 1, 0}, {{"--restore"}, 1, 1},  {{"--frobnicate"}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        Exchange exchange;
        exchange.server.loaderLevel = c.serverLevel;
        exchange.place();
        exchange.platform.setOutputError(ENOSPC);
        EXPECT_EQ(runCommandLine(exchange.platform, c.arguments), c.status);
        // The comparison is exact, so a second report of the same error would fail it, however
        // many writes the command attempted.
        EXPECT_EQ(exchange.platform.errors(), "kedro: write error: No space left on device\n");
    }
    // Output that gets out says nothing on standard error.
    Exchange clean;
    clean.place();
    EXPECT_EQ(runCommandLine(clean.platform, {"--check"}), 0);
    EXPECT_EQ(clean.platform.errors(), "");
}

TEST(CommandLine, ANewFileThatCannotBeWrittenIsRefusedBeforeTheQuestion) {
    Exchange exchange;
    exchange.server.loaderLevel = 5;  // a run asks
    exchange.place();
    exchange.platform.putFile("NEW.EXE", Bytes(10, 4));
    // Were the question asked, this key would let the run go on to the new file. The expected
    // output goes from the paths straight to the error, and the file already there keeps its ten
    // bytes.
    exchange.platform.setKeys("y");
    EXPECT_EQ(runCommandLine(exchange.platform, {"--output", "NEW.EXE"}), 1);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + "\a\n  ERROR: File NEW.EXE already exists!\n\n");
    EXPECT_EQ(exchange.platform.file("NEW.EXE"), Bytes(10, 4));
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

TEST(CommandLine, TheHelpListsOnlyWhatWorksOnThisSystem) {
    // Every system's build serves disk images; one given none says nothing of them.
    MemoryPlatform platform;
    EXPECT_EQ(runCommandLine(platform, {"--help"}), 0);
    EXPECT_EQ(platform.output(), kBanner + kUsage + optionsText(true));
    // The expected text comes from optionsText, so the comparison above would still hold if the
    // helper lacked the option. This line and its counterpart for the build without images check
    // the helper itself.
    EXPECT_NE(optionsText(true).find("          --image IMAGE [option] [paths]\n"), std::string::npos);
    MemoryPlatform without;
    // The qualified call goes past the test helper of the same name and hands over no means of
    // serving disk images, which is what takes --image out of the help.
    EXPECT_EQ(kedro::runCommandLine(without, without, {"--help"}), 0);
    EXPECT_EQ(without.output(), kBanner + kUsage + optionsText(false));
    EXPECT_EQ(optionsText(false).find("--image"), std::string::npos);
}

}  // namespace
}  // namespace kedro::testing

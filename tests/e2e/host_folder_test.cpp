// The host folder's last holes, through the real binary: a server file that cannot be
// replaced, and names with control characters in every message that shows them.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// Runs the real binary on a temporary folder and compares its whole output, so one changed word,
// bell or blank line fails a test. Pair generates a loader and a server sample, keeps their bytes
// and writes both beside a filler file; write() has to come before run(), which passes that folder
// on so that tests can use bare file names. One test locks the server file and expects names and
// bytes to stay. The other takes one folder through exchange, repeat and restore, each step
// resting on the state the last one left.
std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct Pair {
    TempFolder folder;
    LoaderSample loader;
    ServerSample server;
    Bytes loaderBytes, serverBytes;
    std::string loaderName = "LOADER.EXE", serverName = "SERVER.EXE";
    // The assertions sit in a void function, so a failed write returns from here only; the calling
    // test carries on with the failure recorded.
    void write() {
        loaderBytes = samples::makeLoader(loader);
        serverBytes = samples::makeServer(server);
        ASSERT_TRUE(samples::writeFile(folder / loaderName, loaderBytes));
        ASSERT_TRUE(samples::writeFile(folder / serverName, serverBytes));
        ASSERT_TRUE(samples::writeFile(folder / "OTHER.DAT", Bytes(3000, 0x5a)));  // a neighbour that must stay
    }
    ProcessResult run(const std::vector<std::string>& arguments) const {
        return runProcess(KEDRO_BINARY, arguments, folder.path, "");
    }
};

// The path goes to the shell between single quotes and so must hold none itself. The exit code is
// read only after WIFEXITED, since a status of -1 or a death by signal carries none.
bool chattr(const std::string& flag, const std::string& path) {
    const std::string command = "chattr " + flag + " '" + path + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HostFolder, AnImmutableServerIsRefusedBeforeTheCopyAndTheCheckSaysSo) {
    Pair pair;
    pair.write();
    const std::string server = pair.folder / "SERVER.EXE";
    if (!chattr("+i", server)) GTEST_SKIP() << "chattr +i is not permitted here";
    const std::string refusal = kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") +
                                "\a\n  ERROR: Server file SERVER.EXE cannot be replaced : Operation not permitted\n\n\n";
    const ProcessResult check = pair.run({"--check", "LOADER.EXE", "SERVER.EXE"});
    const ProcessResult run = pair.run({"LOADER.EXE", "SERVER.EXE"});
    const ProcessResult again = pair.run({"LOADER.EXE", "SERVER.EXE"});
    // The flag has to come off before anything is checked, because an immutable file cannot be
    // deleted, even by root. For the same reason no ASSERT, which would leave the test early,
    // stands between setting and clearing it.
    chattr("-i", server);
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.output, refusal);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.output, refusal);
    EXPECT_EQ(again.output, refusal);
    std::vector<std::string> names;
    // A directory is listed in no set order, hence the sort before comparing.
    for (const auto& entry : std::filesystem::directory_iterator(pair.folder.path)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"LOADER.EXE", "OTHER.DAT", "SERVER.EXE"})) << "no backup, no target";
    EXPECT_EQ(readWholeFile(server), asText(pair.serverBytes));
    EXPECT_EQ(readWholeFile(pair.folder / "OTHER.DAT"), asText(Bytes(3000, 0x5a)));
}

TEST(HostFolder, ANameWithControlCharactersIsShownEscapedInEveryMessage) {
    const std::string name = "S\x1b]0;x\a\nV.EXE";
    // Each control byte is shown as \x and two lower-case hex digits: the bell, 7, becomes \x07
    // and the newline, 10, becomes \x0a, while printable characters such as ]0; stay.
    const std::string shown = "S\\x1b]0;x\\x07\\x0aV.EXE";
    Pair pair;
    pair.serverName = name;
    pair.write();
    // The exchange, its backup's base name among its words.
    ProcessResult result = pair.run({"LOADER.EXE", name});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + pathsShown(shown, "LOADER.EXE") + kInstalling +
                                 "\n\n  The new Loader file LOADER.EXE has been successfully installed.\n"
                                 "  The original Server file has been renamed to S\\x1b]0;x\\x07\\x0aV.OLD.\n\n");
    // The same again, found before the question.
    result = pair.run({"LOADER.EXE", name});
    EXPECT_EQ(result.output, kBanner + pathsShown(shown, "LOADER.EXE") + "\n\n  The Loader file LOADER.EXE is already "
                                 "installed in " + shown + "; nothing was changed.\n\n");
    // The restore, and a file that cannot be opened.
    result = pair.run({"--restore", name});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + "\n\n  The Server file " + shown + " has been restored from S\\x1b]0;x\\x07\\x0aV.OLD.\n"
                                 "  The replaced Server file has been renamed to S\\x1b]0;x\\x07\\x0aV.OLD.\n\n");
    // The bell that opens the expected message is the program's own; only the escape byte that
    // came in with the name is spelled out.
    result = pair.run({"MISSING\x1b[2J.EXE", name});
    EXPECT_EQ(result.output, kBanner + "\a\n  Error opening file MISSING\\x1b[2J.EXE : No such file or directory\n\n\n");
    EXPECT_EQ(result.output.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kedro::testing

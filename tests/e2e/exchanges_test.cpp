// Whole exchanges through the real binary, in real temporary folders.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"
#include "support/usage_text.h"

namespace kedro::testing {
namespace {

const std::string kLoaderArg = "LOADER.EXE";
const std::string kServerArg = "srv/SERVER.EXE";
const std::string kTargetShown = "srv/SERVER$$.SWP";

// Makes sample bytes comparable with what readWholeFile gives. The length comes from the
// iterators, so zero bytes inside a file count like any others.
std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The descriptions come first and the bytes are made from them in writeInto. A change to loader or
// server after that call reaches neither the files nor loaderBytes and serverBytes, while
// expectedTarget, which works from the descriptions, would see it.
struct Pair {
    LoaderSample loader;
    ServerSample server;
    Bytes loaderBytes, serverBytes;

    // It must stay void, as ASSERT_TRUE returns from the function it stands in. A failed write
    // therefore ends only this function, and the calling test goes on with the failure recorded.
    void writeInto(const TempFolder& folder) {
        loaderBytes = samples::makeLoader(loader);
        serverBytes = samples::makeServer(server);
        std::filesystem::create_directories(folder / "srv");
        ASSERT_TRUE(samples::writeFile(folder / kLoaderArg, loaderBytes));
        ASSERT_TRUE(samples::writeFile(folder / kServerArg, serverBytes));
    }
};

// The program runs in the temporary folder, so relative arguments name files inside it. With no
// input given, a question finds its input already ended, which counts as a refusal and gives
// status 1.
ProcessResult runKedro(const TempFolder& folder, const std::vector<std::string>& arguments,
                       const std::string& input = "") {
    return runProcess(KEDRO_BINARY, arguments, folder.path, input);
}

struct EndToEndCase {
    const char* name;
    // Alters the descriptions before the files are made. It is called without a check, so a case
    // with nothing to alter still needs an empty lambda; an empty std::function would throw.
    std::function<void(Pair&)> change;
    // Runs once the sample files are on disk, for what has to lie beside them.
    std::function<void(const TempFolder&)> prepare;  // may be empty
    // Otherwise the exact text expected after the banner, the paths and, unless beforeAnyWrite is
    // set, the installing line.
    std::string failure;  // empty: the exchange succeeds
    // It also takes the installing line out of the expected output, so a case that succeeds has to
    // leave it false.
    bool beforeAnyWrite = false;  // refused before the target exists
};

class EndToEnd : public ::testing::TestWithParam<EndToEndCase> {};

// One body serves both outcomes, chosen by whether the case names a failure. Success means the
// server holds the new bytes, the old ones are in SERVER.OLD and the target name is gone, having
// been renamed; failure means the server's bytes are unchanged and there is no backup.
TEST_P(EndToEnd, WritesTheModelOrLeavesTheServerFileAsItWas) {
    const EndToEndCase& c = GetParam();
    TempFolder folder;
    Pair pair;
    c.change(pair);
    pair.writeInto(folder);
    if (c.prepare) c.prepare(folder);
    const ProcessResult result = runKedro(folder, {kLoaderArg, kServerArg});
    const std::string shown = kBanner + pathsShown(kServerArg, kLoaderArg) + (c.beforeAnyWrite ? "" : kInstalling);
    if (c.failure.empty()) {
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, shown + successText());
        // The expected file is computed from the two descriptions, so whatever a case changed in
        // them is reflected here without further work.
        EXPECT_EQ(readWholeFile(folder / kServerArg), asText(expectedTarget(pair.loader, pair.server)));
        EXPECT_EQ(readWholeFile(folder / "srv/SERVER.OLD"), asText(pair.serverBytes));
        EXPECT_FALSE(fileExists(folder / kTargetShown));
    } else {
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, shown + c.failure);
        EXPECT_EQ(readWholeFile(folder / kServerArg), asText(pair.serverBytes));
        EXPECT_EQ(fileExists(folder / kTargetShown), !c.beforeAnyWrite) << "the target stays for a look";
        // Only a regular file counts as a backup, so a folder standing at that name would not fail
        // this check.
        EXPECT_FALSE(std::filesystem::is_regular_file(folder / "srv/SERVER.OLD")) << "no backup was made";
    }
    EXPECT_EQ(readWholeFile(folder / kLoaderArg), asText(pair.loaderBytes));
}


// The cases vary lengths, offsets and the link chain. WholeBlocks uses 2 and 4 times 4096.
// LeftoverTarget puts 70000 old bytes at the target's name, and the exact comparison would show
// any that remained. HeadPastTheEnd empties the node list and points the head at 1 GiB, far beyond
// the sample. ChainLoops sends the last node on to offset 300 instead of ending the chain. The
// last two are refused before a target exists. The lambda turns each name into part of the test's
// name, so names must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndToEnd,
    ::testing::Values(
        EndToEndCase{"ShiftZero", [](Pair& p) { p.loader.length = 5000; }, {}, ""},
        EndToEndCase{"ShiftPositive", [](Pair& p) { p.loader.length = 11111; }, {}, ""},
        EndToEndCase{"ShiftNegative", [](Pair& p) { p.loader.length = 4096; p.server.osImageOffset = 9999; }, {}, ""},
        EndToEndCase{"RelocOffset2None", [](Pair& p) { p.server.relocOffset2 = 0; }, {}, ""},
        EndToEndCase{"WholeBlocks", [](Pair& p) { p.loader.length = 8192; p.server.tailLength = 16384; }, {}, ""},
        EndToEndCase{"ThreeNodesEndingAtANonNode", [](Pair& p) { p.server.lastNext = p.server.absolute(50); }, {}, ""},
        EndToEndCase{"HeadIsNoNode", [](Pair& p) { p.server.linkNodes = {}; p.server.linkChainHead = p.server.absolute(900); },
                     {}, ""},
        EndToEndCase{"ZeroNext", [](Pair& p) { p.loader.length = 7777; p.server.lastNext = 0; }, {}, ""},
        EndToEndCase{"LeftoverTarget", [](Pair&) {},
                     [](const TempFolder& f) { samples::writeFile(f / kTargetShown, Bytes(70000, 1)); }, ""},
        EndToEndCase{"HeadPastTheEnd", [](Pair& p) { p.server.linkNodes = {}; p.server.linkChainHead = 1u << 30; }, {},
                     "\a\n\n  ERROR: KPX link chain in Server file " + kServerArg + " points past the end of the new file!\n",
                     true},
        EndToEndCase{"ChainLoops", [](Pair& p) { p.server.lastNext = p.server.absolute(300); }, {},
                     "\a\n\n  ERROR: KPX link chain in Server file " + kServerArg + " loops!\n", true}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(EndToEndPaths, AServerWithoutExtensionGetsABackupNamedOld) {
    TempFolder folder;
    Pair pair;
    pair.writeInto(folder);
    std::filesystem::rename(folder / kServerArg, folder / "srv/SERVER");
    // The backslash is deliberate: the file lies at srv/SERVER, so the program has to find it
    // through a DOS path, yet its messages repeat the path as it was typed.
    const ProcessResult result = runKedro(folder, {"LOADER.EXE", "srv\\SERVER"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + pathsShown("srv\\SERVER", "LOADER.EXE") + kInstalling + successText());
    EXPECT_EQ(readWholeFile(folder / "srv/SERVER.OLD"), asText(pair.serverBytes));
    EXPECT_EQ(readWholeFile(folder / "srv/SERVER"), asText(expectedTarget(pair.loader, pair.server)));
}

// The backup's name would be the server's own, so the final rename cannot be done. By then the new
// file is complete, and the test expects both files whole: the server under its name and the new
// one under the target's.
TEST(EndToEndPaths, AServerEndingInOldStaysAndTheNewFileIsLeftUnderTheTargetName) {
    for (const std::string name : {"srv/SERVER.OLD", "srv/server.old"}) {
        SCOPED_TRACE(name);
        TempFolder folder;
        Pair pair;
        pair.writeInto(folder);
        std::filesystem::rename(folder / kServerArg, folder / name);
        const ProcessResult result = runKedro(folder, {"LOADER.EXE", name});
        EXPECT_EQ(result.status, 1);
        // The advice keeps the case of the server's name: srv/server.old gives "Rename to
        // server.EXE", although the target beside it is written in capitals.
        const std::string base = name == "srv/SERVER.OLD" ? "SERVER" : "server";
        EXPECT_EQ(result.output, kBanner + pathsShown(name, "LOADER.EXE") + kInstalling + "\a\n\n  Error renaming file " +
                                     kTargetShown + " to " + name + "\n    The new Server file name is " + kTargetShown +
                                     ". Rename to " + base + ".EXE to execute.\n\n");
        EXPECT_EQ(readWholeFile(folder / name), asText(pair.serverBytes));
        EXPECT_EQ(readWholeFile(folder / kTargetShown), asText(expectedTarget(pair.loader, pair.server)));
    }
}

TEST(EndToEndPaths, TheDefaultsNameFilesBelowTheCurrentFolderInTheirOwnCase) {
    TempFolder folder;
    Pair pair;
    pair.writeInto(folder);
    // Here "C:" is an ordinary folder name. The default path C:\VXSERVER\LOADER.EXE is looked up
    // as C:/VXSERVER/LOADER.EXE below the current folder, and on a file system that tells case
    // apart the capitals have to match.
    std::filesystem::create_directories(folder / "C:/VXSERVER");
    std::filesystem::rename(folder / kLoaderArg, folder / "C:/VXSERVER/LOADER.EXE");
    std::filesystem::rename(folder / kServerArg, folder / "C:/VXSERVER/SERVER.EXE");
    const ProcessResult result = runKedro(folder, {});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + pathsShown() + kInstalling + successText());
    EXPECT_TRUE(fileExists(folder / "C:/VXSERVER/SERVER.OLD"));
}

TEST(EndToEndTarget, ATargetThatIsAnInputOrALinkIsNeverWrittenThrough) {
    TempFolder folder;
    Pair pair;
    pair.writeInto(folder);
    // The loader is a hard link to the target's name: the file is the program's own.
    ASSERT_EQ(::link((folder / kLoaderArg).c_str(), (folder / kTargetShown).c_str()), 0);
    // Both names lead to the same file, so opening the target for writing would destroy the
    // loader. The expected message follows the banner directly, without the paths, so this refusal
    // comes earlier than the one for the symbolic link below.
    ProcessResult result = runKedro(folder, {kLoaderArg, kServerArg});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: " + std::string(kLoaderArg) + " is a name kedro uses for its own work; rename the file first.\n\n");
    EXPECT_EQ(readWholeFile(folder / kLoaderArg), asText(pair.loaderBytes));

    // A symbolic link at the target's name, to a file elsewhere.
    std::filesystem::remove(folder / kTargetShown);
    // Removing the target's name took away only one of the two links, so LOADER.EXE is still there
    // for the second run. The five bytes written here would change if the program followed the
    // link.
    samples::writeFile(folder / "elsewhere", Bytes(5, 9));
    std::filesystem::create_symlink(folder / "elsewhere", folder / kTargetShown);
    result = runKedro(folder, {kLoaderArg, kServerArg});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + pathsShown(kServerArg, kLoaderArg) + "\a\n  ERROR: " + kTargetShown +
                                 " is in the way of kedro's lock; move it away first.\n\n");
    EXPECT_EQ(readWholeFile(folder / "elsewhere"), asText(Bytes(5, 9)));
    EXPECT_EQ(readWholeFile(folder / kServerArg), asText(pair.serverBytes));
}

TEST(EndToEndAnswer, APipedAnswerIsReadByteByByte) {
    // Each byte is judged alone: y or Y accepts, n, N or Escape refuses, and others are passed
    // over. So "abc\ny" skips four bytes and accepts, while "ab" runs out without an answer and
    // ends with status 1.
    for (const auto& [input, status] : std::vector<std::pair<std::string, int>>{
             {"y", 0}, {"\nY\n", 0}, {"n", 1}, {"N", 1}, {"\x1b", 1}, {"abc\ny", 0}, {"", 1}, {"ab", 1}}) {
        SCOPED_TRACE(::testing::PrintToString(input));
        TempFolder folder;
        Pair pair;
        pair.server.loaderLevel = 2;  // the same level: the question is asked
        pair.writeInto(folder);
        const ProcessResult result = runKedro(folder, {kLoaderArg, kServerArg}, input);
        EXPECT_EQ(result.status, status) << ::testing::PrintToString(input);
        const std::string asked = kBanner + pathsShown(kServerArg, kLoaderArg) +
                                  "\a  WARNING: The Server File contains a loader that is the same or newer\n"
                                  "           than the Loader File you are attempting to swap in!\n\n" +
                                  typesAndLevels("2", "2") + "  Do you want to continue anyway (y/n)? ";
        if (status == 0) {
            // Piped input is not echoed by a terminal, so the y in the output is printed by the
            // program. It is a small y even when the input was Y.
            EXPECT_EQ(result.output, asked + "y\n\n" + kInstalling + successText());
        } else {
            // Input that ends without an answer says how to give one ahead.
            const bool ended = input.find_first_of("nN\x1b") == std::string::npos;
            // This holds only in the refusing branch, where inputs with y are already excluded:
            // with no n, N or Escape either, the input must have run out. "ab" gives true, "n"
            // gives false.
            EXPECT_EQ(result.output, asked + "\n\n  Program terminated by user.\n" +
                                         (ended ? "  No answer came: the input ended. Give --yes or --no to answer ahead.\n" : ""));
            EXPECT_EQ(readWholeFile(folder / kServerArg), asText(pair.serverBytes));
            EXPECT_FALSE(fileExists(folder / kTargetShown));
        }
    }
}

TEST(EndToEndFrontEnd, BannerUsageOpenFailuresAndTheVersionTag) {
    TempFolder folder;
    ProcessResult result = runKedro(folder, {"/?"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + kUsage);
    // The folder is still empty, so the default loader and server are both missing. The message
    // names the loader, which shows that it is opened first.
    result = runKedro(folder, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + "\a\n  Error opening file C:\\VXSERVER\\LOADER.EXE : No such file or directory\n\n\n");
    std::filesystem::create_directories(folder / "adir");
    result = runKedro(folder, {"adir"});
    EXPECT_EQ(result.output, kBanner + "\a\n  Error opening file adir : Is a directory\n\n\n");
    // This file only has to open, so that the next failure is the server's.
    samples::writeFile(folder / "l", Bytes(10));
    result = runKedro(folder, {"l", "missing/s"});
    EXPECT_EQ(result.output, kBanner + "\a\n  Error opening file missing/s : No such file or directory\n\n\n");
    EXPECT_EQ(result.status, 1);

    // The two literals are joined at compile time, so KEDRO_VERSION has to be a string literal.
    EXPECT_NE(readWholeFile(KEDRO_BINARY).find("VeRsIoN=" KEDRO_VERSION), std::string::npos);
    // The tag is data, not a symbol: it survives stripping.
    if (fileExists("/usr/bin/strip")) {
        // With -o the stripped result goes to the temporary folder, and the binary the other tests
        // run stays as it is.
        EXPECT_EQ(runProcess("/usr/bin/strip", {"-s", "-o", folder / "stripped", KEDRO_BINARY}, folder.path).status, 0);
        EXPECT_NE(readWholeFile(folder / "stripped").find("VeRsIoN=" KEDRO_VERSION), std::string::npos);
    }
}

TEST(EndToEndDisk, AFullDiskSaysOutOfDiskSpaceInBothCopies) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small disk needs root";
    // A 128 KiB disk holding a 50 KB server file; the loader lies outside it. A loader of
    // whole chunks fills the disk as its last chunks go out, after the copy's last read.
    for (const std::size_t loaderLength : {std::size_t{200000}, std::size_t{81920}, std::size_t{40000}}) {
        SCOPED_TRACE("loader of " + std::to_string(loaderLength) + " bytes");
        TempFolder folder;
        std::filesystem::create_directories(folder / "disk");
        // Each pass mounts a new, empty disk. The checks after the mount are EXPECTs, which do not
        // leave the test, so a failed one still reaches the umount; an ASSERT would leave the disk
        // mounted.
        if (::mount("tmpfs", (folder / "disk").c_str(), "tmpfs", 0, "size=128k") != 0) {
            GTEST_SKIP() << "no tmpfs mount here";
        }
        Pair pair;
        pair.loader.length = loaderLength;
        pair.server.tailLength = 45000;
        // Pair::writeInto is not used, because it puts the server in srv and this one has to lie
        // on the small disk.
        const Bytes loader = samples::makeLoader(pair.loader);
        const Bytes server = samples::makeServer(pair.server);
        const std::string serverPath = "disk/SERVER.EXE";
        samples::writeFile(folder / "LOADER.EXE", loader);
        samples::writeFile(folder / serverPath, server);
        const ProcessResult result = runKedro(folder, {"LOADER.EXE", serverPath});
        const std::string target = "disk/SERVER$$.SWP";
        const std::string shown = kBanner + pathsShown(serverPath, "LOADER.EXE") + kInstalling;
        EXPECT_EQ(result.status, 1);
        if (loaderLength > 80000) {
            EXPECT_EQ(result.output, shown + "\a\n\n  Error copying Loader file LOADER.EXE to target file " + target +
                                         " : Out of disk space\n");
        } else {
            EXPECT_EQ(result.output, shown + "\a\n\n  Error copying Server file to target file " + target +
                                         " : Out of disk space\n");
        }
        EXPECT_EQ(readWholeFile(folder / serverPath), asText(server));
        EXPECT_FALSE(fileExists(folder / "disk/SERVER.OLD"));
        ::umount((folder / "disk").c_str());
    }
}

}  // namespace
}  // namespace kedro::testing

namespace kedro::testing {
namespace {

TEST(SampleMakerTool, WritesAPairThatExchangesAndAsksWhenTheLevelsMatch) {
    TempFolder folder;
    // Level 2 for the server equals the loader's level, as the expected question shows, so the
    // program asks and the piped y below answers it.
    ASSERT_EQ(runProcess(KEDRO_SAMPLES_BINARY, {"L.EXE", "S.EXE", "--links", "4", "--server-level", "2"}, folder.path).status, 0);
    const ProcessResult result = runProcess(KEDRO_BINARY, {"L.EXE", "S.EXE"}, folder.path, "y");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + pathsShown("S.EXE", "L.EXE") +
                                 "\a  WARNING: The Server File contains a loader that is the same or newer\n"
                                 "           than the Loader File you are attempting to swap in!\n\n" +
                                 typesAndLevels("2", "2") + "  Do you want to continue anyway (y/n)? y\n\n" +
                                 kInstalling + successText("L.EXE", "S"));
    EXPECT_NE(runProcess(KEDRO_SAMPLES_BINARY, {"L.EXE", "S.EXE", "--bogus", "1"}, folder.path).status, 0);
}

}  // namespace
}  // namespace kedro::testing

/*
 * Checks that a loader or server file of the wrong shape stops the run with status 1 and the exact
 * message, before anything is written. Most tests spoil one trait of a valid sample pair, run the
 * whole exchange on an in-memory platform and compare its output, files and open handles. The role
 * tests pass explicit paths to tell which hint follows when files are given in the wrong place,
 * and the read test injects faults. The last test calls validateFiles alone, to see what it leaves
 * in the job for later stages.
 */
#include "checks/file_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/exchange_fixture.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// The texts are spelled out in full, bell and blank lines included, because the tests compare the
// whole output and not a part of it.
const std::string kNotValidLoader = "\a\n  ERROR: File " + kLoader + " is not a valid Loader file!\n\n";
const std::string kNotSwappableLoader = "\a\n  ERROR: File " + kLoader + " is not a swappable Loader file!\n\n";
const std::string kNotValidServer = "\a\n  ERROR: File " + kServer + " is not a valid Server file!\n\n";
const std::string kNoSwappableLoader =
    "\a\n  ERROR: Server file " + kServer + " does not contain a swappable loader!\n\n";
const std::string kTypesDiffer = "\a\n  ERROR: Loader Type Strings do not match!\n\n";

// A single edit to the valid samples and the message it must lead to; the name becomes the test's
// name, so it holds letters and digits only.
struct ValidationCase {
    const char* name;
    std::function<void(Exchange&)> change;
    std::string message;
};

class FileValidation : public ::testing::TestWithParam<ValidationCase> {};

// The edit has to come before run(), which works on files built from the samples. The output must
// be the banner and the message alone, so a second complaint or a question would fail the case
// too.
TEST_P(FileValidation, RefusesWithItsMessageAndTouchesNothing) {
    Exchange exchange;
    GetParam().change(exchange);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kBanner + GetParam().message);
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_EQ(exchange.platform.fileNames().size(), 2u);
    // Both inputs must be closed on the refusal path as well, whichever of the two was at fault.
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

// Each case leaves the other traits valid, so that the check under test is the one that answers.
// The short server file is 3000 + 1095 = 4095 bytes, with its link nodes dropped. Swap format
// 0x10110 differs from 0x0110 only above the low 16 bits and is still refused, so the field may
// not be cut to 16 bits. The trailing blank makes 13 characters against 12: type strings are
// compared without trimming, and the quotes in the message make the blank visible.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, FileValidation,
    ::testing::Values(
        ValidationCase{"LoaderOf4095Bytes", [](Exchange& e) { e.loader.length = 4095; e.loader.herePosition = 8; },
                       kNotValidLoader},
        ValidationCase{"ServerOf4095Bytes",
                       [](Exchange& e) { e.server.osImageOffset = 3000; e.server.tailLength = 1095; e.server.linkNodes = {}; },
                       kNotValidServer},
        ValidationCase{"LoaderWithoutHere", [](Exchange& e) { e.loader.herePosition = 4500; }, kNotValidLoader},
        ValidationCase{"LoaderWithAnOsImagePosition", [](Exchange& e) { e.loader.osImageOffset = 4096; },
                       kNotValidLoader + "  " + kLoader + " is a Server file, not a Loader file.\n"},
        ValidationCase{"LoaderSwapFormat0x111", [](Exchange& e) { e.loader.swapFormat = 0x111; }, kNotSwappableLoader},
        ValidationCase{"LoaderSwapFormatWithAHighBit", [](Exchange& e) { e.loader.swapFormat = 0x10110; },
                       kNotSwappableLoader},
        ValidationCase{"LoaderWithoutCpr", [](Exchange& e) { e.loader.cprPosition.reset(); }, kNotSwappableLoader},
        ValidationCase{"ServerWithoutHere", [](Exchange& e) { e.server.herePosition = 4100; }, kNotValidServer},
        ValidationCase{"ServerSwapFormat", [](Exchange& e) { e.server.swapFormat = 0x100; }, kNoSwappableLoader},
        ValidationCase{"TypesDifferByATrailingBlank", [](Exchange& e) { e.server.typeString = "DOS/V Loader "; },
                       kTypesDiffer + typesAndLevels("2", "1", "\"DOS/V Loader\"", "\"DOS/V Loader \"")}),
    [](const auto& tested) { return std::string(tested.param.name); });

// The loader's role is judged first: the server file given for both is reported only as a bad
// loader. The loader file given for both passes that check and fails as the server.
TEST(FileValidationRoles, AServerGivenAsLoaderAndALoaderGivenAsServerFail) {
    Exchange exchange;
    exchange.place();
    EXPECT_EQ(runExchange(exchange.platform, {kServer, kServer}), 1);
    EXPECT_EQ(exchange.platform.output(), kBanner + "\a\n  ERROR: File " + kServer + " is not a valid Loader file!\n\n" +
                                              "  " + kServer + " is a Server file, not a Loader file.\n");
    // A fresh platform, since the output of the first run would otherwise stand before the
    // second's.
    MemoryPlatform second;
    second.putFile(kLoader, exchange.loaderBytes);
    EXPECT_EQ(runExchange(second, {kLoader, kLoader}), 1);
    EXPECT_EQ(second.output(), kBanner + "\a\n  ERROR: File " + kLoader + " is not a valid Server file!\n\n" + "  " +
                                   kLoader + " is a Loader file, not a Server file.\n");
}

// With each file valid in the other's role, one line about the swap replaces the separate hint on
// a single file's kind.
TEST(FileValidationRoles, TwoPathsGivenTheWrongWayRoundAreNamedAsSwapped) {
    Exchange exchange;
    exchange.place();
    EXPECT_EQ(runExchange(exchange.platform, {kServer, kLoader}), 1);
    EXPECT_EQ(exchange.platform.output(), kBanner + "\a\n  ERROR: File " + kServer + " is not a valid Loader file!\n\n" +
                                              "  The two paths look swapped: " + kServer + " is a Server file and " +
                                              kLoader + " a Loader file.\n");
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
    // A file that is neither names no kind.
    exchange.platform.putFile("JUNK", Bytes(5000, 1));
    // JUNK is 5000 bytes of value 1, longer than the 4095 refused above, so its content decides.
    // In the third row the loader argument fails, yet the hint is about the other path, whose kind
    // can be told.
    for (const auto& [arguments, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"JUNK", kServer}, "\a\n  ERROR: File JUNK is not a valid Loader file!\n\n"},
             {{kLoader, "JUNK"}, "\a\n  ERROR: File JUNK is not a valid Server file!\n\n"},
             {{"JUNK", kLoader}, "\a\n  ERROR: File JUNK is not a valid Loader file!\n\n  " + kLoader +
                                     " is a Loader file, not a Server file.\n"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        MemoryPlatform platform;
        platform.putFile("JUNK", Bytes(5000, 1));
        platform.putFile(kLoader, exchange.loaderBytes);
        platform.putFile(kServer, exchange.serverBytes);
        EXPECT_EQ(runExchange(platform, arguments), 1);
        EXPECT_EQ(platform.output(), kBanner + message);
    }
}

// A short read sets no system error, so the reason reads Error 0; a failed one carries the
// system's text. operationInCleanRun finds the operation to spoil by what it does, so the test
// needs no fixed count.
TEST(FileValidationReads, AShortOrFailedReadOfAHeaderBlockNamesTheFileAndTheReason) {
    Exchange loaderRead;
    loaderRead.platform.injectFault(operationInCleanRun({"read", kLoader}), MemoryPlatform::Fault::Short);
    EXPECT_EQ(loaderRead.run(), 1);
    EXPECT_EQ(loaderRead.output(), kBanner + "\a\n  Error reading file " + kLoader + " : Error 0\n\n\n");

    Exchange serverRead;
    serverRead.platform.injectFault(operationInCleanRun({"read", kServer}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(serverRead.run(), 1);
    EXPECT_EQ(serverRead.output(),
              kBanner + "\a\n  Error reading Server file " + kServer + " : Input/output error\n\n\n");
}

// The handles are opened here because validateFiles is called without the stages before it. A
// server file without a version record still passes, unlike a loader, and serverHasVersion is how
// later stages learn of it.
TEST(FileValidationRecords, FillsTheJobForTheLaterStages) {
    Exchange exchange;
    exchange.server.cprPosition.reset();
    exchange.place();
    kedro::Run run{exchange.platform, exchange.platform, SwapJob{}};
    run.job.loaderHandle = exchange.platform.openRead(kLoader);
    run.job.serverHandle = exchange.platform.openRead(kServer);
    ASSERT_EQ(validateFiles(run), StageResult::GoOn);
    EXPECT_EQ(run.job.loaderInfoPos, 68);
    EXPECT_EQ(run.job.serverInfo.osImageOffset(), 5000u);
    EXPECT_EQ(run.job.loaderVersion.loaderLevel(), 2u);
    EXPECT_FALSE(run.job.serverHasVersion);
    // Files that pass are not announced by this stage, and the banner is not its work either.
    EXPECT_EQ(exchange.platform.output(), "");
}

}  // namespace
}  // namespace kedro::testing

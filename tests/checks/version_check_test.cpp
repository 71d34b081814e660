/*
 * Checks whether a loader may go with the OS image in the server file, and when the user is asked
 * first. The decision rests on the type string and on the version block found in the OS image, so
 * tests vary both in the samples and compare the run's whole output. Unreadable or incomplete OS
 * image headers must end the run with their own messages. Once the versions fit, the loader levels
 * decide whether the question appears.
 */
#include "checks/version_check.h"

#include <gtest/gtest.h>

#include "support/exchange_fixture.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

using samples::Version;

// The type stands twice because these tests give both files the same one; 2 and 1 are the samples'
// loader levels.
std::string notCompatible(const std::string& type = "DOS/V Loader") {
    const std::string quoted = "\"" + type + "\"";
    return "\n  Loader File: " + kLoader + "\n  Server File: " + kServer +
           "\n\n\a  ERROR: Loader file is not compatible with Server file!\n\n" + typesAndLevels("2", "1", quoted, quoted);
}

// A pair of versions under one type string; where they do not fit, the server file must stay as it
// was.
struct CompatibilityCase {
    const char* name;
    const char* type;
    Version loader;
    Version os;
    bool compatible;
};

class Compatibility : public ::testing::TestWithParam<CompatibilityCase> {};

TEST_P(Compatibility, DecidesOnTheFirstVersionBlock) {
    const CompatibilityCase& c = GetParam();
    Exchange exchange;
    // Both files get the type, or the run would stop earlier at type strings that do not match.
    exchange.loader.typeString = exchange.server.typeString = c.type;
    exchange.loader.version = c.loader;
    exchange.server.osVersion = c.os;
    if (c.compatible) {
        EXPECT_EQ(exchange.run(), 0);
        EXPECT_EQ(exchange.output(), kBanner + pathsShown() + kInstalling + successText());
    } else {
        EXPECT_EQ(exchange.run(), 1);
        EXPECT_EQ(exchange.output(), kBanner + notCompatible(c.type));
        EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    }
}

// Equal versions fit under any type, and a differing third number is enough to refuse. The
// exception is 4.10 on 4.2, where the third number is not compared (5 on 1 passes). It needs the
// exact DOS/V string, as "DOS/V Loader2" fails, but for NEC only the beginning, as "NEC PC98
// loa-xyz" passes. Case matters there, and the exception does not hold in reverse.
INSTANTIATE_TEST_SUITE_P(
    Pairs, Compatibility,
    ::testing::Values(
        CompatibilityCase{"EqualVersionsAnyType", "Some Loader", {7, 3, 9}, {7, 3, 9}, true},
        CompatibilityCase{"RevisionDiffers", "Some Loader", {7, 3, 9}, {7, 3, 8}, false},
        CompatibilityCase{"DosV410On42", "DOS/V Loader", {4, 10, 5}, {4, 2, 1}, true},
        CompatibilityCase{"LongerDosVString", "DOS/V Loader2", {4, 10, 0}, {4, 2, 0}, false},
        CompatibilityCase{"NecSmallL", "NEC PC98 loader", {4, 10, 0}, {4, 2, 0}, true},
        CompatibilityCase{"NecSmallLAnythingAfter", "NEC PC98 loa-xyz", {4, 10, 3}, {4, 2, 7}, true},
        CompatibilityCase{"NecCapitalL", "NEC PC98 Loader", {4, 10, 0}, {4, 2, 0}, false},
        CompatibilityCase{"Loader411", "DOS/V Loader", {4, 11, 0}, {4, 2, 0}, false},
        CompatibilityCase{"ReversePair", "DOS/V Loader", {4, 2, 0}, {4, 10, 0}, false}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(CompatibilityBlocks, OnlyTheFirstVersionBlockCounts) {
    Exchange exchange;
    exchange.loader.version = {5, 0, 0};
    exchange.server.osVersion = {6, 0, 0};
    exchange.server.versionBlockPosition = 140;
    exchange.place();
    // A later block that would fit.
    Bytes server = exchange.serverBytes;
    // The image begins at 5000, so this block lies at 200 in it, behind the first at 140. The tag
    // takes 8 bytes and the three numbers follow at 208, 212 and 216. They equal the loader's
    // 5.0.0, so a search that went on past the 6.0.0 block would let the run succeed.
    samples::putText(server, 5000 + 200, "VeRsIoN#");
    samples::putLe32(server, 5000 + 208, 5);
    samples::putLe32(server, 5000 + 212, 0);
    samples::putLe32(server, 5000 + 216, 0);
    exchange.platform.putFile(kServer, server);
    EXPECT_EQ(runExchange(exchange.platform, {}), 1);
    EXPECT_EQ(exchange.output(), kBanner + notCompatible());
}

TEST(OsImageHeader, ReadFailuresSignatureAndMissingBlock) {
    Exchange pastTheEnd;
    pastTheEnd.server.linkNodes = {};
    pastTheEnd.place();
    Bytes server = pastTheEnd.serverBytes;
    // Taken as signed, this position would be -256; unsigned it lies past the end, where the read
    // gets no bytes and reports Error 0.
    samples::putLe32(server, 104 + 20, 0xFFFFFF00u);  // beyond any file, taken unsigned
    pastTheEnd.platform.putFile(kServer, server);
    EXPECT_EQ(runExchange(pastTheEnd.platform, {}), 1);
    EXPECT_EQ(pastTheEnd.output(), kBanner + "\a\n  Error reading Server file " + kServer + " : Error 0\n\n\n");

    Exchange shortHeader;
    shortHeader.server.osImageOffset = 5000;
    // The file ends at 5257, so only 257 bytes follow the image's start: too few for the header,
    // and again a short read with Error 0.
    shortHeader.server.tailLength = 257;
    shortHeader.server.linkNodes = {};
    shortHeader.server.relocOffset1 = shortHeader.server.relocOffset2 = 0;
    EXPECT_EQ(shortHeader.run(), 1);
    EXPECT_EQ(shortHeader.output(), kBanner + "\a\n  Error reading Server file " + kServer + " : Error 0\n\n\n");

    Exchange unsigned_;
    unsigned_.server.signature = false;
    EXPECT_EQ(unsigned_.run(), 1);
    EXPECT_EQ(unsigned_.output(), kBanner + "\a\n  ERROR: Invalid KPX signature in OSKPXHeader!\n\n");

    Exchange noBlock;
    // 129 is no multiple of four, unlike the 140 and 200 used above, and a block there counts as
    // not found.
    noBlock.server.versionBlockPosition = 129;
    EXPECT_EQ(noBlock.run(), 1);
    EXPECT_EQ(noBlock.output(),
              kBanner + "\a\n  ERROR: Unable to locate version information for Server file " + kServer + "!\n\n");
}

// Two loader levels and whether the run must ask; without serverHasCpr the server's level cannot
// be read from the file.
struct LevelCase {
    std::uint32_t loaderLevel;
    std::uint32_t serverLevel;
    bool serverHasCpr;
    bool asks;
};

TEST(SameOrNewer, LevelsCompareUnsignedAndOnlyWithAServerVersionRecord) {
    // An equal level asks just as a newer one on the server does. 0x80000000 is 2147483648 and
    // above 1; as a signed number it would be negative and both its rows would turn round. In the
    // last row 0 against 9 does not ask, since no record holds the 9.
    for (const LevelCase& c : {LevelCase{3, 2, true, false}, LevelCase{2, 2, true, true}, LevelCase{1, 2, true, true},
                               LevelCase{0x80000000u, 1, true, false}, LevelCase{1, 0x80000000u, true, true},
                               LevelCase{0, 9, false, false}}) {
        SCOPED_TRACE("loader level " + std::to_string(c.loaderLevel) + ", server level " + std::to_string(c.serverLevel) +
                     (c.serverHasCpr ? "" : ", no server version record"));
        Exchange exchange;
        exchange.loader.loaderLevel = c.loaderLevel;
        exchange.server.loaderLevel = c.serverLevel;
        if (!c.serverHasCpr) exchange.server.cprPosition.reset();
        // The key is there in each row, but its echo is expected only where the question is, so an
        // unneeded question shows up in the output.
        exchange.platform.setKeys("y");
        EXPECT_EQ(exchange.run(), 0);
        const std::string serverLevel = c.serverHasCpr ? std::to_string(c.serverLevel) : "none";
        const std::string asked = c.asks ? questionAsked(std::to_string(c.loaderLevel), serverLevel) + "y\n\n" : "";
        EXPECT_EQ(exchange.output(), kBanner + pathsShown() + asked + kInstalling + successText())
            << c.loaderLevel << " against " << c.serverLevel;
    }
}

}  // namespace
}  // namespace kedro::testing

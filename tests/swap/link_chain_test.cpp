#include "swap/link_chain.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "support/exchange_fixture.h"
#include "support/banner.h"
#include "swap/visited_positions.h"

namespace kedro::testing {
namespace {

const std::string kUpToWalk = kBanner + pathsShown() + kInstalling;
// A chain the new file cannot carry is the server file's fault, refused before any write.
const std::string kUpToChainCheck = kBanner + pathsShown();

TEST(LinkChain, EveryNodeOfAThreeNodeChainMovesAndTheWalkEndsAtANonNode) {
    Exchange exchange;
    exchange.loader.length = 7000;  // shift +2000
    exchange.server.lastNext = exchange.server.absolute(100);  // bytes that are no node
    ASSERT_EQ(exchange.run(), 0);
    const Bytes& target = exchange.platform.file(kServer);
    EXPECT_EQ(target, expectedTarget(exchange.loader, exchange.server));
    // The last node's link moved too: it now points at the moved non-node bytes.
    EXPECT_EQ(readLe32(target.data() + 7000 + 7000 + 4), 7000u + 100u);
    // One pass: each write and copy to the target lands past the one before it; none goes back.
    const MemoryPlatform& platform = exchange.platform;
    std::int64_t last = -1;
    for (std::size_t i = 0; i < platform.operationCount(); ++i) {
        const std::string& name = platform.operations()[i];
        if (platform.operationFiles()[i] != systemPath(kTarget) || (name != "write" && name != "copyRange")) continue;
        EXPECT_GT(platform.operationPositions()[i], last) << "operation " << i + 1 << " (" << name << ")";
        last = platform.operationPositions()[i];
    }
}

TEST(LinkChain, AHeadThatIsNoNodeChangesNothing) {
    Exchange exchange;
    exchange.server.linkChainHead = exchange.server.absolute(1000);
    ASSERT_EQ(exchange.run(), 0);
    Bytes expected = expectedTarget(exchange.loader, exchange.server);
    // The sample's nodes are not on the chain, so none of them moved.
    const Bytes& server = exchange.serverBytes;
    std::copy(server.begin() + 5000, server.end(), expected.begin() + 6000);
    EXPECT_EQ(exchange.platform.file(kServer), expected);
}

// A tag of four bytes, compared whole: a node whose tag misses by one byte, anywhere in the
// four, is no node. The chain ends before it, and its link (pointing into the tail, where a
// move would show) stays as it was.
TEST(LinkChain, ANodeWhoseTagMissesByOneByteEndsTheChainAndStaysAsItWas) {
    struct Case {
        const char* tag;
        std::size_t nodesBefore;  // the nodes of the chain ahead of the near miss, which move
    };
    const std::vector<Case> cases = {
        {"Linx", 2}, {"LinK", 1}, {"Lin\0", 2}, {"xink", 1}, {"Lbnk", 2}, {"LiNk", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("tag ") + std::string(c.tag, 4));
        Exchange exchange;  // shift +1000
        exchange.server.lastNext = exchange.server.absolute(100);
        const std::uint32_t nearMiss = exchange.server.linkNodes[c.nodesBefore];
        exchange.place();
        Bytes& server = exchange.serverBytes;
        std::copy(c.tag, c.tag + 4, server.begin() + exchange.server.absolute(nearMiss));
        exchange.platform.putFile(kServer, server);
        ASSERT_EQ(runExchange(exchange.platform, {}), 0);
        EXPECT_EQ(exchange.output(), kUpToWalk + successText());

        // The model: the nodes ahead moved, the near miss and all behind it as they were.
        Bytes expected = expectedTarget(exchange.loader, exchange.server);
        const std::size_t loaderLength = exchange.loaderBytes.size();
        const std::size_t tail = exchange.server.osImageOffset;
        std::copy(server.begin() + static_cast<std::ptrdiff_t>(tail + nearMiss), server.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(loaderLength + nearMiss));
        EXPECT_EQ(exchange.platform.file(kServer), expected);
        const std::uint32_t storedNext = readLe32(server.data() + tail + nearMiss + LinkNode::kNext);
        EXPECT_EQ(readLe32(exchange.platform.file(kServer).data() + loaderLength + nearMiss + LinkNode::kNext),
                  storedNext)
            << "the near miss's link is not moved";
    }
}

TEST(LinkChain, AHeadPastTheEndIsTheServerFilesFaultAndNothingIsWritten) {
    Exchange exchange;
    exchange.server.linkChainHead = 5000 + 9000 - 4;  // fewer than 8 bytes left
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kUpToChainCheck + "\a\n\n  ERROR: KPX link chain in Server file " + kServer +
                                     " points past the end of the new file!\n");
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_FALSE(exchange.platform.hasFile(kTarget));
    EXPECT_FALSE(exchange.platform.hasFile(kBackup));
}

TEST(LinkChain, AZeroLinkEndsTheChainAndStaysZero) {
    Exchange exchange;
    exchange.loader.length = 5500;  // shift +500
    exchange.server.lastNext = 0;
    ASSERT_EQ(exchange.run(), 0);
    const Bytes& target = exchange.platform.file(kServer);
    EXPECT_EQ(readLe32(target.data() + 5500 + 7000 + 4), 0u);
    EXPECT_EQ(target, expectedTarget(exchange.loader, exchange.server));
}

TEST(LinkChain, AChainThatComesBackIsRefused) {
    for (const std::size_t loaderLength : {5000u, 6000u}) {  // shift 0 and +1000
        Exchange exchange;
        exchange.loader.length = loaderLength;
        exchange.server.lastNext = exchange.server.absolute(2000);  // back to the second node
        EXPECT_EQ(exchange.run(), 1);
        EXPECT_EQ(exchange.output(),
                  kUpToChainCheck + "\a\n\n  ERROR: KPX link chain in Server file " + kServer + " loops!\n");
        EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
        EXPECT_FALSE(exchange.platform.hasFile(kTarget));
        EXPECT_FALSE(exchange.platform.hasFile(kBackup));
        EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
    }
    // A node that points at itself.
    Exchange self;
    self.server.linkNodes = {300};
    self.server.lastNext = self.server.absolute(300);
    EXPECT_EQ(self.run(), 1);
    EXPECT_EQ(self.output(), kUpToChainCheck + "\a\n\n  ERROR: KPX link chain in Server file " + kServer + " loops!\n");
}

TEST(LinkChain, AShiftOfZeroLeavesTheBytesAsTheyWere) {
    Exchange exchange;
    exchange.loader.length = 5000;
    ASSERT_EQ(exchange.run(), 0);
    Bytes expected = exchange.loaderBytes;
    expected.insert(expected.end(), exchange.serverBytes.begin() + 5000, exchange.serverBytes.end());
    // Only the loader's record differs from the plain concatenation: it holds the server's positions.
    const Bytes& target = exchange.platform.file(kServer);
    EXPECT_TRUE(std::equal(target.begin() + 5000, target.end(), expected.begin() + 5000));
}

// Nodes that may overlap are walked over the written file, each read after the links before
// it have moved; a link write that fails there is reported as such.
TEST(LinkChain, AFailedNodeWriteIsReported) {
    const auto setUp = [](Exchange& exchange) {  // shift +1000
        exchange.server.linkNodes = {7000, 2000, 300};
        // "Link" six bytes before a node: a node there would overlap it.
        exchange.editServer = [at = exchange.server.absolute(2000 - 6)](Bytes& bytes) { samples::putText(bytes, at, "Link"); };
    };
    Exchange exchange;
    setUp(exchange);
    const std::int64_t firstLink = 6000 + 7000 + LinkNode::kNext;
    exchange.platform.injectFault(operationInCleanRun({"write", kTarget, firstLink}, setUp), MemoryPlatform::Fault::Short);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(),
              kUpToWalk + "\a\n\n  Error writing KPX link data to target file " + kTarget + "!\n");
}

}  // namespace
}  // namespace kedro::testing

namespace kedro {
namespace {

TEST(VisitedPositions, TellsAPositionSeenBeforeInEitherDirection) {
    VisitedPositions visited;
    for (const std::uint32_t p : {100u, 200u, 300u}) EXPECT_TRUE(visited.insert(p));
    EXPECT_FALSE(visited.insert(200));
    EXPECT_TRUE(visited.insert(150));  // behind the furthest, new
    EXPECT_FALSE(visited.insert(150));
    EXPECT_TRUE(visited.insert(400));
    EXPECT_FALSE(visited.insert(100));
    EXPECT_FALSE(visited.insert(400));
}

}  // namespace
}  // namespace kedro

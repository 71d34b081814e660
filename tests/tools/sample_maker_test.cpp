// The sample maker's chains: where their nodes lie and the order the links visit them.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "sample_maker/sample_maker.h"

namespace kedro::samples {
namespace {

std::uint32_t le32(const Bytes& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
                                      bytes.at(at + 3) << 24);
}

// The nodes as the server file's links visit them, from the head in its InfoRecord, as offsets
// from the OS image; a visit count past the nodes made ends the walk.
std::vector<std::uint32_t> walk(const ServerSample& sample) {
    const Bytes bytes = makeServer(sample);
    std::vector<std::uint32_t> visited;
    for (std::uint32_t node = le32(bytes, sample.herePosition + 4 + 44);
         node != 0 && visited.size() <= sample.linkNodes.size(); node = le32(bytes, node + 4)) {
        EXPECT_EQ(std::string(bytes.begin() + node, bytes.begin() + node + 4), "Link");
        visited.push_back(node - sample.osImageOffset);
    }
    return visited;
}

TEST(SampleMakerChain, NodesLieAtTheirStepBehindTheHeaderInFileOrder) {
    struct Case {
        std::size_t tail, links, step;
        std::uint32_t first, second, last;
    };
    const Case cases[] = {
        {10512, 10, 0, 512, 1512, 9512},  // spread evenly: 10,000 bytes of room
        {10512, 10, 64, 512, 576, 1088},
        {10512, 1, 0, 512, 512, 512},
        {600, 11, 8, 512, 520, 592},  // the last node ends where the tail does
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tail) + " " + std::to_string(c.links) + " " + std::to_string(c.step));
        const std::vector<std::uint32_t> nodes = chainNodes(c.tail, c.links, c.step, std::nullopt);
        ASSERT_EQ(nodes.size(), c.links);
        EXPECT_EQ(nodes.front(), c.first);
        EXPECT_EQ(nodes[std::min<std::size_t>(1, c.links - 1)], c.second);
        EXPECT_EQ(nodes.back(), c.last);
        EXPECT_TRUE(std::is_sorted(nodes.begin(), nodes.end()));
    }
    EXPECT_TRUE(chainNodes(10512, 0, 0, std::nullopt).empty());
}

TEST(SampleMakerChain, ATailWithoutRoomForTheNodesIsRefused) {
    EXPECT_THROW(chainNodes(600, 12, 8, std::nullopt), std::invalid_argument);  // one past the tail
    EXPECT_THROW(chainNodes(10512, 10, 4, std::nullopt), std::invalid_argument);  // nodes overlapping
    EXPECT_THROW(chainNodes(512, 1, 0, std::nullopt), std::invalid_argument);    // only the header
}

TEST(SampleMakerChain, AShuffleVisitsTheSameNodesInAnotherOrderTheSameForTheSameSeed) {
    const std::vector<std::uint32_t> inOrder = chainNodes(100512, 1000, 64, std::nullopt);
    const std::vector<std::uint32_t> shuffled = chainNodes(100512, 1000, 64, 7u);
    EXPECT_NE(shuffled, inOrder);
    EXPECT_EQ(shuffled, chainNodes(100512, 1000, 64, 7u));
    EXPECT_NE(shuffled, chainNodes(100512, 1000, 64, 8u));
    std::vector<std::uint32_t> sorted = shuffled;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, inOrder);
}

TEST(SampleMakerChain, TheServerFilesLinksFollowTheNodesInTheirOrder) {
    for (const std::optional<std::uint32_t> seed : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3u}}) {
        ServerSample sample;
        sample.tailLength = 20000;
        sample.linkNodes = chainNodes(sample.tailLength, 200, 64, seed);
        EXPECT_EQ(walk(sample), sample.linkNodes);
    }
}

}  // namespace
}  // namespace kedro::samples

// The one-pass writer against a plain reference: the new file made whole first, then its
// chain walked in it with every position visited remembered, each link moved in place. For
// every chain shape both must give the same bytes and end the same way.
#include "swap/moved_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>

#include "platform/paths.h"
#include "records/records.h"
#include "support/exchange_fixture.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// How a walk ends: Whole at a missing tag, a zero link or position zero; Loops at a position seen
// before; Unreadable where fewer than 8 bytes are left.
enum class End { Whole, Loops, Unreadable };

struct Reference {
    Bytes bytes;
    End end = End::Whole;
};

// Zero means no position and stays zero. With a shift of 2000, 5300 becomes 7300.
std::uint32_t movedUnlessZero(std::uint32_t position, std::uint32_t shift) { return position == 0 ? 0 : position + shift; }

// Joins the loader and the server's bytes from osImageOffset on, fills the loader's record from
// the server's, then walks the chain in the result. Each info position is where the record starts
// in its own file, and osImageOffset must not exceed the server's size.
Reference referenceWriter(const Bytes& loader, std::size_t loaderInfoPos, const Bytes& server, std::size_t serverInfoPos) {
    InfoRecord serverInfo;
    std::copy_n(server.begin() + static_cast<std::ptrdiff_t>(serverInfoPos), serverInfo.bytes.size(), serverInfo.bytes.begin());
    const auto length = static_cast<std::uint32_t>(loader.size());
    // Unsigned, so a shorter loader wraps: 4200 - 5000 is 2^32 - 800, and adding that to 12000
    // still gives 11200.
    const std::uint32_t shift = length - serverInfo.osImageOffset();
    Reference out;
    out.bytes = loader;
    out.bytes.insert(out.bytes.end(), server.begin() + serverInfo.osImageOffset(), server.end());
    // Taken only after the insert, which may move the vector's storage and leave an earlier
    // pointer dangling.
    std::uint8_t* record = out.bytes.data() + loaderInfoPos;
    writeLe32(record + InfoRecord::kOsImageOffset, length);
    writeLe32(record + InfoRecord::kRelocOffset1, movedUnlessZero(serverInfo.relocOffset1(), shift));
    // The plain values are copied as they are, without the shift that the positions around them
    // get.
    writeLe32(record + InfoRecord::kPlainValue1, serverInfo.plainValue1());
    writeLe32(record + InfoRecord::kRelocOffset2, movedUnlessZero(serverInfo.relocOffset2(), shift));
    writeLe32(record + InfoRecord::kPlainValue2, serverInfo.plainValue2());
    writeLe32(record + InfoRecord::kLinkChainHead, movedUnlessZero(serverInfo.linkChainHead(), shift));
    std::set<std::uint32_t> visited;
    // The head is moved before its first use, so p is a position in the new file throughout, while
    // a link not yet moved holds a position of the server file.
    for (std::uint32_t p = movedUnlessZero(serverInfo.linkChainHead(), shift); p != 0;) {
        if (!visited.insert(p).second) {
            out.end = End::Loops;
            break;
        }
        // A node is 8 bytes, tag and link. The sum is made in 64 bits, since a p near 2^32 would
        // wrap in 32 and pass the test.
        if (std::uint64_t{p} + 8 > out.bytes.size()) {
            out.end = End::Unreadable;
            break;
        }
        std::uint8_t* node = out.bytes.data() + p;
        const std::uint32_t next = readLe32(node + 4);
        if (std::memcmp(node, "Link", 4) != 0 || next == 0) break;
        // Written before the next node is read, so where nodes overlap the next tag is compared
        // with this change already in it.
        writeLe32(node + 4, next + shift);
        p = next + shift;
    }
    return out;
}

// A node of the server file written by hand, at a position of the whole file.
void putNode(Bytes& bytes, std::uint32_t at, std::uint32_t next) {
    samples::putText(bytes, at, "Link");
    samples::putLe32(bytes, at + 4, next);
}

struct Shape {
    const char* name;
    std::function<void(Exchange&)> setUp;
};

// The fixed seed repeats the same order on each run with one standard library; another library's
// std::shuffle may order differently.
std::vector<std::uint32_t> shuffled(std::vector<std::uint32_t> nodes, unsigned seed) {
    std::mt19937 random(seed);
    std::shuffle(nodes.begin(), nodes.end(), random);
    return nodes;
}

std::vector<std::uint32_t> everyNth(std::uint32_t from, std::uint32_t step, std::uint32_t count) {
    std::vector<std::uint32_t> nodes;
    for (std::uint32_t i = 0; i < count; ++i) nodes.push_back(from + i * step);
    return nodes;
}

// The loader is 7000 bytes and the old loader part 5000 (shift +2000) unless a shape says
// otherwise; node positions in linkNodes are offsets in the tail.
const std::vector<Shape> kShapes = {
    {"forward", [](Exchange& e) { e.server.linkNodes = {300, 2000, 7000}; }},
    {"backward", [](Exchange& e) { e.server.linkNodes = {7000, 2000, 300}; }},
    {"forward over three buffers, with stretches far from any link",
     [](Exchange& e) {
         e.server.tailLength = 3u << 20;
         e.server.linkNodes = {100, 70000, 1500000, 1500100, 3000000};
     }},
    {"shuffled over three buffers",
     [](Exchange& e) {
         e.server.tailLength = 3u << 20;
         e.server.linkNodes = shuffled(everyNth(100, 7919, 390), 1);
     }},
    {"backward over three buffers", [](Exchange& e) {
         e.server.tailLength = 3u << 20;
         std::vector<std::uint32_t> nodes = everyNth(100, 65536, 48);
         std::reverse(nodes.begin(), nodes.end());
         e.server.linkNodes = nodes;
     }},
    {"shuffled, with more nodes than one walk ahead keeps",
     [](Exchange& e) {
         // Room for 170000 nodes 24 bytes apart: the last starts at 4080976 in a tail of 4082000
         // bytes.
         e.server.tailLength = 170000 * 24 + 2000;
         e.server.linkNodes = shuffled(everyNth(1000, 24, 170000), 3);
     }},
    {"looping at the head",
     [](Exchange& e) {
         e.server.linkNodes = {300, 2000, 7000};
         e.server.lastNext = e.server.absolute(300);
     }},
    {"looping late",
     [](Exchange& e) {
         e.server.linkNodes = {300, 2000, 7000, 8000};
         e.server.lastNext = e.server.absolute(7000);
     }},
    {"a node that points at itself",
     [](Exchange& e) {
         e.server.linkNodes = {300};
         e.server.lastNext = e.server.absolute(300);
     }},
    {"looping in a shuffled chain over three buffers",
     [](Exchange& e) {
         e.server.tailLength = 3u << 20;
         e.server.linkNodes = shuffled(everyNth(100, 7919, 390), 2);
         // Must come after linkNodes is filled; the last node points back to the 201st in chain
         // order.
         e.server.lastNext = e.server.absolute(e.server.linkNodes[200]);
     }},
    {"a node across the first buffer's end",
     [](Exchange& e) {
         e.server.tailLength = 2u << 20;
         // Taking off the loader's 7000 bytes turns a position in the new file into one in the
         // tail. The second node starts at 1048572, so its tag ends at 1 MiB and its link begins
         // there.
         e.server.linkNodes = {300, (1u << 20) - 7000 - 4, (1u << 20) - 7000 + 600};
     }},
    {"a node that ends at the first buffer's end",
     [](Exchange& e) {
         e.server.tailLength = 2u << 20;
         // The second node fills 1048568 to 1048575, the last 8 bytes before 1 MiB; the third
         // starts 8 bytes past it.
         e.server.linkNodes = {300, (1u << 20) - 7000 - 8, (1u << 20) - 7000 + 8};
     }},
    {"forward links closer than 8 bytes: a moved link changes the next node's tag",
     [](Exchange& e) {
         e.server.linkNodes = {300};
         e.editServer = [](Bytes& bytes) {
             // A node at 6000 of the new file points at 6006, whose tag begins in that link.
             putNode(bytes, 5000 + 300, 6006 - 2000);
             putNode(bytes, 5000 + 1000, 6006 - 2000);
             bytes[5000 + 1000 + 8] = 'n';
             bytes[5000 + 1000 + 9] = 'k';
         };
     }},
    {"forward nodes 4 bytes apart",
     [](Exchange& e) {
         e.server.linkNodes = {300};
         e.editServer = [](Bytes& bytes) {
             // Each tag is also the link of the node before it. The first link therefore reads as
             // the bytes of "Link", 0x6B6E694C, far past the end, and the walk ends Unreadable at
             // its second step.
             for (std::uint32_t at = 5000 + 300; at < 5000 + 340; at += 4) samples::putText(bytes, at, "Link");
         };
     }},
    {"backward links closer than 8 bytes: walked over the written file",
     [](Exchange& e) {
         // The node at 2000 reaches to 2007 and the one at 2005 begins inside it, so the link of
         // the first and the tag of the second share three bytes.
         e.server.linkNodes = {7000, 2000, 2005, 300};
     }},
    {"a chain that turns back late onto a node near another",
     [](Exchange& e) {
         e.server.tailLength = 2u << 20;
         e.server.linkNodes = {300, 1500000, 1200};
         // This tag covers the upper three bytes of the link at 1204, which then points far past
         // the end of the file.
         e.editServer = [](Bytes& bytes) { samples::putText(bytes, 5000 + 1205, "Link"); };
     }},
    {"a node in the loader's part",
     [](Exchange& e) {
         e.server.linkNodes = {300, 2000};
         e.server.lastNext = 3000 - 2000;  // 3000 in the new file, inside the loader's bytes
         // The link in the loader's node is a position of the server file like the others: 12000
         // moves to 14000, so here the loader's own bytes change too.
         e.editLoader = [](Bytes& bytes) { putNode(bytes, 3000, 5000 + 7000); };
     }},
    {"a head past the end of the file", [](Exchange& e) { e.server.linkChainHead = 50000; }},
    {"a last link past the end of the file",
     [](Exchange& e) {
         e.server.linkNodes = {7000, 300};
         // 13995 moves to 15995, and a node there would end at 16003 in a file of 16000 bytes.
         e.server.lastNext = e.server.absolute(8995);
     }},
    {"a link that moves to zero",
     [](Exchange& e) {
         e.server.linkNodes = {300, 2000};
         // 2^32 - 2000 plus the shift of 2000 wraps to 0, so the link is stored as zero and the
         // chain ends whole.
         e.server.lastNext = static_cast<std::uint32_t>(-2000);
     }},
    {"a shorter loader: the shift is negative",
     [](Exchange& e) {
         e.loader.length = 4200;
         e.server.linkNodes = {7000, 300, 2000};
     }},
    {"no system copy between the files",
     [](Exchange& e) {
         e.server.tailLength = 3u << 20;
         e.server.linkNodes = {100, 1500000, 3000000, 200000};
         e.platform.setNoCopyRange();
     }},
};

TEST(MovedLinks, EveryChainShapeGivesTheReferenceWritersBytesAndEnd) {
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        Exchange exchange;
        // Set before the shape runs, so that a shape can choose another length, as the one with
        // the shorter loader does.
        exchange.loader.length = 7000;
        shape.setUp(exchange);
        const int status = exchange.run();
        const Reference expected = referenceWriter(exchange.loaderBytes, exchange.loader.herePosition + 4,
                                                   exchange.serverBytes, exchange.server.herePosition + 4);
        // A chain the new file cannot carry is refused before anything is written.
        const std::string upToTheCheck = kBanner + pathsShown();
        switch (expected.end) {
            case End::Whole:
                ASSERT_EQ(status, 0) << exchange.output();
                EXPECT_TRUE(exchange.platform.file(kServer) == expected.bytes);
                break;
            case End::Loops:
                EXPECT_EQ(status, 1);
                EXPECT_EQ(exchange.output(),
                          upToTheCheck + "\a\n\n  ERROR: KPX link chain in Server file " + kServer + " loops!\n");
                EXPECT_FALSE(exchange.platform.hasFile(kTarget));
                break;
            case End::Unreadable:
                EXPECT_EQ(status, 1);
                EXPECT_EQ(exchange.output(),
                          upToTheCheck + "\a\n\n  ERROR: KPX link chain in Server file " + kServer +
                                             " points past the end of the new file!\n");
                EXPECT_FALSE(exchange.platform.hasFile(kTarget));
                break;
        }
    }
}

}  // namespace
}  // namespace kedro::testing

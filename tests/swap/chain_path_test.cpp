// Brent's cycle finding over chains given as tables: where each ends or first comes back,
// and how many positions it steps from, against a walk that remembers every position.
#include "swap/chain_path.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

namespace kedro {
namespace {

struct Chain {
    const char* name;
    std::map<std::uint32_t, std::uint32_t> next;  // a position with no entry ends the chain
};

ChainPath rememberingWalk(const Chain& chain, std::uint32_t head) {
    ChainPath path;
    std::set<std::uint32_t> seen;
    for (std::uint32_t p = head;; p = chain.next.at(p)) {
        if (!seen.insert(p).second) {
            path.loops = true;
            path.end = p;
            return path;
        }
        if (chain.next.count(p) == 0) {
            path.end = p;
            return path;
        }
        ++path.steps;
    }
}

TEST(ChainPath, FindsTheEndOrTheFirstPositionMetAgainWithoutRememberingThem) {
    std::map<std::uint32_t, std::uint32_t> longLoop;
    for (std::uint32_t p = 1; p < 1000; ++p) longLoop[p] = p + 1;
    longLoop[1000] = 377;
    const std::vector<Chain> chains = {
        {"one position, no step", {}},
        {"a chain that ends", {{1, 5}, {5, 3}, {3, 9}}},
        {"a position that leads to itself", {{1, 1}}},
        {"back to the head", {{1, 2}, {2, 3}, {3, 1}}},
        {"back to a later position", {{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 3}}},
        {"a long way to a long loop", longLoop},
    };
    for (const Chain& chain : chains) {
        SCOPED_TRACE(chain.name);
        std::vector<std::uint32_t> visited;
        const ChainPath found = followChain(
            1,
            [&](std::uint32_t p) -> std::optional<std::uint32_t> {
                const auto it = chain.next.find(p);
                if (it == chain.next.end()) return std::nullopt;
                return it->second;
            },
            [&](std::uint32_t p) { visited.push_back(p); });
        const ChainPath expected = rememberingWalk(chain, 1);
        EXPECT_EQ(found.loops, expected.loops);
        EXPECT_EQ(found.steps, expected.steps);
        EXPECT_EQ(found.end, expected.end);
        // Every position visited lies on the chain, and each of its nodes is visited.
        const std::set<std::uint32_t> distinct(visited.begin(), visited.end());
        EXPECT_EQ(distinct.size(), expected.steps);
        for (const std::uint32_t p : visited) EXPECT_TRUE(chain.next.count(p)) << p;
    }
}

}  // namespace
}  // namespace kedro

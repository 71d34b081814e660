#include "platform/disk_image/fat_chain.h"
#include "platform/disk_image/error_numbers.h"

#include <algorithm>
#include <cerrno>

namespace kedro {

namespace {

// A bad cluster's mark and what lies above it end a chain; so do the free and reserved
// values 0 and 1. Anything else that is no cluster of the volume points past its end.
bool pointsPastEnd(const FatGeometry& g, std::uint32_t value) {
    const std::uint32_t bad = g.fatBits == 12 ? 0xFF7 : g.fatBits == 16 ? 0xFFF7 : 0x0FFFFFF7;
    return value >= 2 && value < bad && !g.isCluster(value);
}

std::vector<ClusterSpan> sortedSpans(const std::vector<const Chain*>& chains) {
    std::vector<ClusterSpan> all;
    for (const Chain* chain : chains) all.insert(all.end(), chain->spans.begin(), chain->spans.end());
    std::sort(all.begin(), all.end(), [](const ClusterSpan& a, const ClusterSpan& b) { return a.first < b.first; });
    return all;
}

}  // namespace

int clusterInSpans(const std::vector<ClusterSpan>& spans, std::uint64_t index, SpanAt& at, std::uint32_t& cluster,
                   std::uint64_t& following) {
    if (at.span >= spans.size() || index < at.start || spans[at.span].first != at.first) at = SpanAt{0, 0, spans.empty() ? 0 : spans[0].first};
    while (at.span < spans.size() && index >= at.start + (spans[at.span].last - spans[at.span].first + 1)) {
        at.start += spans[at.span].last - spans[at.span].first + 1;
        ++at.span;
        if (at.span < spans.size()) at.first = spans[at.span].first;
    }
    if (at.span >= spans.size()) return EIO;
    cluster = static_cast<std::uint32_t>(spans[at.span].first + (index - at.start));
    following = spans[at.span].last - cluster + 1;
    return 0;
}

int walkChain(FatTable& fat, const FatGeometry& g, std::uint32_t first, Chain& chain, FatProblem& problem) {
    chain = Chain{first, 0, {}, 0};
    if (!g.isCluster(first)) {
        problem = FatProblem::PastEnd;
        return EUCLEAN;
    }
    // Brent: the tortoise waits at a power of two steps while the hare walks on; a loop
    // brings the hare back to it within twice the loop's length past its start.
    std::uint32_t tortoise = first, cluster = first;
    std::uint64_t power = 1, sinceMove = 0;
    for (;;) {
        ++chain.length;
        chain.lastCluster = cluster;
        if (!chain.spans.empty() && chain.spans.back().last + 1 == cluster) {
            chain.spans.back().last = cluster;
        } else {
            chain.spans.push_back(ClusterSpan{cluster, cluster});
        }
        std::uint32_t next = 0;
        if (const int error = fat.get(cluster, next)) return error;
        if (pointsPastEnd(g, next)) {
            problem = FatProblem::PastEnd;
            return EUCLEAN;
        }
        if (!g.isCluster(next)) return 0;
        if (next == tortoise || chain.length > g.clusterCount) {
            problem = FatProblem::ChainLoops;
            return EUCLEAN;
        }
        if (++sinceMove == power) {
            tortoise = next;
            power *= 2;
            sinceMove = 0;
        }
        cluster = next;
    }
}

bool chainsOverlap(const std::vector<const Chain*>& chains) {
    const std::vector<ClusterSpan> all = sortedSpans(chains);
    for (std::size_t i = 1; i < all.size(); ++i) {
        if (all[i].first <= all[i - 1].last) return true;
    }
    return false;
}

int linkedFromElsewhere(FatTable& fat, const std::vector<const Chain*>& chains, bool& crossed) {
    crossed = false;
    if (chains.empty()) return 0;
    const std::vector<ClusterSpan> all = sortedSpans(chains);
    std::vector<std::uint32_t> heads;
    std::uint64_t expected = 0;  // each cluster but the first is linked to once, from its own chain
    for (const Chain* chain : chains) {
        heads.push_back(chain->first);
        expected += chain->length - 1;
    }
    std::sort(heads.begin(), heads.end());
    std::uint64_t links = 0;
    bool intoHead = false;
    // Only the entries that link somewhere between the chains' lowest and highest clusters
    // come out of the pass.
    const int error = fat.forEachValueIn(all.front().first, all.back().last, [&](std::uint32_t value) {
        auto after = std::upper_bound(all.begin(), all.end(), value, [](std::uint32_t v, const ClusterSpan& s) { return v < s.first; });
        if (after == all.begin() || (after - 1)->last < value) return;
        ++links;
        if (std::binary_search(heads.begin(), heads.end(), value)) intoHead = true;
    });
    if (error != 0) return error;
    crossed = intoHead || links != expected;
    return 0;
}

}  // namespace kedro

// A cluster chain followed through the FAT with every walk bounded: a loop is found (by
// Brent's method, in constant memory) however long the chain, a link past the volume's
// clusters fails the walk. The clusters are kept as runs of neighbours, so a file in few
// pieces costs little memory whatever its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/disk_image/error_numbers.h"
#include "platform/disk_image/fat_problem.h"
#include "platform/disk_image/fat_table.h"

namespace kedro {

struct ClusterSpan {
    std::uint32_t first = 0, last = 0;  // both in the span
};

struct Chain {
    std::uint32_t first = 0;
    std::uint64_t length = 0;          // clusters
    std::vector<ClusterSpan> spans;    // in chain order
    std::uint32_t lastCluster = 0;
};

// Where a walk over a chain's spans stands: spans[span] begins at the chain's cluster
// `start` (counted from 0), and its first cluster is `first`, so that a place kept from an
// earlier call is taken only for the same spans.
struct SpanAt {
    std::size_t span = 0;
    std::uint64_t start = 0;
    std::uint32_t first = 0;
};

// The cluster at `index` of a chain kept as spans, and how many clusters follow it on the
// disk within its span (itself counted), the walk going on from `at`: 0, or EIO past the
// chain's end (a chain known sound that is shorter than its size said).
int clusterInSpans(const std::vector<ClusterSpan>& spans, std::uint64_t index, SpanAt& at, std::uint32_t& cluster,
                   std::uint64_t& following);

// The chain from `first` (a cluster number): 0, EUCLEAN with ChainLoops or PastEnd, or an
// error of the disk. A free, reserved or bad entry ends it as the end mark does.
int walkChain(FatTable& fat, const FatGeometry& geometry, std::uint32_t first, Chain& chain, FatProblem& problem);

// Whether two of `chains` share a cluster.
bool chainsOverlap(const std::vector<const Chain*>& chains);
// `crossed`: whether any FAT entry outside `chains` links into one of them (or one links to
// the first cluster of one), told by a single pass over the FAT that counts the links into
// their clusters; 0, or an error of the disk.
int linkedFromElsewhere(FatTable& fat, const std::vector<const Chain*>& chains, bool& crossed);

}  // namespace kedro

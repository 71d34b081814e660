// The walks along a link chain in a file open on the platform: the link stage's over the
// written file (where the copy left the chain unwalked) and --info's count. Each goes from
// the head, node by node, until a zero position, a position whose bytes are no node, a
// position met before (the chain loops), or one that cannot be read. The copy walks the
// same chain over the bytes on their way, before they are written (swap/moved_links.cpp).
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "records/records.h"
#include "run/chain_end.h"
#include "platform/platform.h"
#include "swap/chain_path.h"
#include "swap/visited_positions.h"

namespace kedro {

struct ChainWalk {
    ChainEnd end = ChainEnd::Ended;
    std::uint32_t position = 0;  // where the walk ended
    std::uint32_t links = 0;     // the nodes walked
};

// `visit(position, next)` is called at each node with its stored next position; it gives
// the position to go on at (0 ends the chain), or nothing to stop the walk (ChainEnd::Stopped).
// `node` holds LinkNode::kSize bytes.
template <typename Visit>
ChainWalk walkLinkChain(Platform& platform, Handle h, std::uint32_t head, std::uint8_t* node, Visit visit) {
    ChainWalk walk;
    VisitedPositions visited;
    const auto nodeSize = static_cast<std::int32_t>(LinkNode::kSize);
    for (std::uint32_t p = head; p != 0;) {
        walk.position = p;
        // A chain that comes back would be moved twice, or walked forever.
        if (!visited.insert(p)) {
            walk.end = ChainEnd::Loops;
            return walk;
        }
        if (platform.seek(h, p) < 0 || platform.read(h, node, nodeSize) != nodeSize) {
            walk.end = ChainEnd::Unreadable;
            return walk;
        }
        if (std::memcmp(node, LinkNode::kTag.data(), LinkNode::kTag.size()) != 0) return walk;  // the chain ends here
        ++walk.links;
        const std::optional<std::uint32_t> next = visit(p, readLe32(node + LinkNode::kNext));
        if (!next) {
            walk.end = ChainEnd::Stopped;
            return walk;
        }
        p = *next;
    }
    return walk;
}

// The chain of the file open as `h`, walked reading only, with no memory of the positions
// visited: where it ends and how many nodes it has.
inline ChainWalk countLinkChain(Platform& platform, Handle h, std::uint32_t head) {
    ChainWalk walk;
    std::uint32_t last = head;
    const auto step = [&](std::uint32_t p) -> std::optional<std::uint32_t> {
        if (p == 0) return std::nullopt;
        last = p;
        std::uint8_t node[LinkNode::kSize];
        const auto nodeSize = static_cast<std::int32_t>(LinkNode::kSize);
        if (platform.seek(h, p) < 0 || platform.read(h, node, nodeSize) != nodeSize) {
            walk.end = ChainEnd::Unreadable;
            return std::nullopt;
        }
        if (std::memcmp(node, LinkNode::kTag.data(), LinkNode::kTag.size()) != 0) return std::nullopt;
        return readLe32(node + LinkNode::kNext);
    };
    const ChainPath path = followChain(head, step, [](std::uint32_t) {});
    walk.links = static_cast<std::uint32_t>(path.steps);
    walk.position = path.loops ? path.end : last;
    if (path.loops && walk.end != ChainEnd::Unreadable) walk.end = ChainEnd::Loops;
    return walk;
}

}  // namespace kedro

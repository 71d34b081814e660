// Where a chain of positions leads, told without remembering the positions visited: a
// chain that comes back is found by Brent's cycle finding, which keeps two positions and
// two counts whatever the chain's length. `step(p)` must give the same answer for the same
// position every time: the position after p, or nothing where the chain ends at p.
#pragma once

#include <cstdint>
#include <optional>

namespace kedro {

struct ChainPath {
    bool loops = false;
    // The positions the chain steps from before it ends or comes back, each once.
    std::uint64_t steps = 0;
    // Where it ended; for a chain that loops, the first position it comes back to.
    std::uint32_t end = 0;
};

// `visit(p)` is called for each position stepped from, in chain order; once the chain
// loops it may see some of them a second time, never a position off the chain.
template <typename Step, typename Visit>
ChainPath followChain(std::uint32_t head, Step step, Visit visit) {
    ChainPath path;
    std::uint32_t tortoise = head;
    std::uint32_t hare = head;
    std::uint64_t power = 1;
    std::uint64_t lambda = 0;  // steps since the tortoise last moved
    for (;;) {
        const std::optional<std::uint32_t> next = step(hare);
        if (!next) {
            path.end = hare;
            return path;
        }
        visit(hare);
        ++path.steps;
        hare = *next;
        ++lambda;
        if (hare == tortoise) break;
        if (lambda == power) {
            tortoise = hare;
            power *= 2;
            lambda = 0;
        }
    }
    // The loop is `lambda` long; the first position met again is where a walker that
    // starts `lambda` ahead meets one from the head. A step that now fails (a read) ends
    // the walk where it stands; the caller knows why.
    path.loops = true;
    std::uint32_t behind = head;
    std::uint32_t ahead = head;
    for (std::uint64_t i = 0; i < lambda; ++i) {
        const std::optional<std::uint32_t> next = step(ahead);
        if (!next) return path;
        ahead = *next;
    }
    std::uint64_t mu = 0;
    while (behind != ahead) {
        const std::optional<std::uint32_t> first = step(behind);
        const std::optional<std::uint32_t> second = first ? step(ahead) : std::nullopt;
        if (!second) return path;
        behind = *first;
        ahead = *second;
        ++mu;
    }
    path.steps = mu + lambda;
    path.end = behind;
    return path;
}

}  // namespace kedro

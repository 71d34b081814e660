// The positions a link walk has visited, to tell when a chain comes back. Chains mostly
// run forward, so those positions are kept in a plain sorted list, four bytes each; only
// a position behind the furthest one seen goes into a hash set.
#pragma once

#include <algorithm>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace kedro {

class VisitedPositions {
public:
    // False when the position was visited before.
    bool insert(std::uint32_t position) {
        if (forward_.empty() || position > forward_.back()) {
            forward_.push_back(position);
            return true;
        }
        if (std::binary_search(forward_.begin(), forward_.end(), position)) return false;
        return others_.insert(position).second;
    }

private:
    std::vector<std::uint32_t> forward_;  // ascending
    std::unordered_set<std::uint32_t> others_;
};

}  // namespace kedro

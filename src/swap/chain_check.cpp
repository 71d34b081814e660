#include "swap/chain_check.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <map>

#include "checks/shown_path.h"
#include "records/records.h"
#include "swap/chain_messages.h"
#include "swap/new_file.h"
#include "swap/target_file.h"
#include "swap/visited_positions.h"

namespace kedro {

namespace {

constexpr auto kNodeSize = static_cast<std::uint32_t>(LinkNode::kSize);
constexpr auto kLinkAt = static_cast<std::uint32_t>(LinkNode::kNext);

enum class Walked { Ends, Loops, PastTheEnd, ReadFailed };

// The node at `p` as the walk reads it: the new file's bytes with the links moved so far.
bool readNode(NewFile& file, const std::map<std::uint32_t, std::uint32_t>& moved, std::uint32_t p, std::uint8_t* node) {
    if (file.read(p, node, kNodeSize) != kNodeSize) return false;
    // A moved link that begins up to 3 bytes before the node or inside it.
    for (auto it = moved.lower_bound(p >= 3 ? p - 3 : 0); it != moved.end() && it->first < p + kNodeSize; ++it) {
        std::uint8_t value[4];
        writeLe32(value, it->second);
        for (std::uint32_t k = 0; k < 4; ++k) {
            const std::uint32_t at = it->first + k;
            if (at >= p && at < p + kNodeSize) node[at - p] = value[k];
        }
    }
    return true;
}

using MovedLinks = std::map<std::uint32_t, std::uint32_t>;  // the position of a moved link, and its value

Walked walkInMemory(NewFile& file, std::uint32_t head, std::uint32_t shift, MovedLinks& moved) {
    VisitedPositions visited;
    for (std::uint32_t p = head; p != 0;) {
        if (!visited.insert(p)) return Walked::Loops;
        if (std::uint64_t{p} + kNodeSize > file.length()) return Walked::PastTheEnd;
        std::uint8_t node[LinkNode::kSize];
        if (!readNode(file, moved, p, node)) return Walked::ReadFailed;
        if (std::memcmp(node, LinkNode::kTag.data(), LinkNode::kTag.size()) != 0) return Walked::Ends;
        const std::uint32_t next = readLe32(node + kLinkAt);
        if (next == 0) return Walked::Ends;  // a zero link ends the chain and stays zero
        const std::uint32_t movedNext = next + shift;
        moved[p + kLinkAt] = movedNext;
        p = movedNext;
    }
    return Walked::Ends;
}

// Whether the new file's bytes, links moved, are the server file's; false where a read fails
// (the run then finds out as it goes).
bool sameBytes(Run& run, NewFile& file, const MovedLinks& moved) {
    Platform& platform = run.platform;
    if (file.length() != static_cast<std::uint32_t>(run.job.serverLength)) return false;
    constexpr std::uint32_t kChunk = 1U << 16;
    std::vector<std::uint8_t> ours(kChunk), theirs(kChunk);
    for (std::uint32_t at = 0; at < file.length();) {
        const std::uint32_t n = std::min(kChunk, file.length() - at);
        if (file.read(at, ours.data(), n) != n) return false;
        for (auto it = moved.lower_bound(at >= 3 ? at - 3 : 0); it != moved.end() && it->first < at + n; ++it) {
            std::uint8_t value[4];
            writeLe32(value, it->second);
            for (std::uint32_t k = 0; k < 4; ++k) {
                if (it->first + k >= at && it->first + k < at + n) ours[it->first + k - at] = value[k];
            }
        }
        if (platform.seek(run.job.serverHandle, at) < 0) return false;
        for (std::uint32_t got = 0; got < n;) {
            const std::int32_t r = platform.read(run.job.serverHandle, theirs.data() + got, static_cast<std::int32_t>(n - got));
            if (r <= 0) return false;
            got += static_cast<std::uint32_t>(r);
        }
        if (!std::equal(ours.begin(), ours.begin() + n, theirs.begin())) return false;
        at += n;
    }
    return true;
}

}  // namespace

StageResult checkLinkChain(Run& run, bool* sameAsServer) {
    SwapJob& job = run.job;
    // The walk reads the new file's bytes, its info record with the moved positions in it;
    // the job keeps the loader's own until the target is built.
    const InfoRecord loaderInfo = job.loaderInfo;
    const auto loaderLength = static_cast<std::uint32_t>(job.loaderLength);
    const auto shift = loaderLength - job.serverInfo.osImageOffset();
    takeOverPositions(job.loaderInfo, job.serverInfo, static_cast<std::int32_t>(shift), loaderLength);
    NewFile file(run);
    MovedLinks moved;
    const Walked walked = walkInMemory(file, job.loaderInfo.linkChainHead(), shift, moved);
    if (sameAsServer) *sameAsServer = walked == Walked::Ends && sameBytes(run, file, moved);
    job.loaderInfo = loaderInfo;
    switch (walked) {
        case Walked::Ends: return StageResult::GoOn;
        case Walked::Loops: return chainLoops(run);
        case Walked::PastTheEnd:
            run.print("\a\n\n  ERROR: KPX link chain in Server file " + shownPath(job.serverPath) +
                      " points past the end of the new file!\n");
            break;
        case Walked::ReadFailed:
            run.print("\a\n\n  Error reading KPX link data from Server file " + shownPath(job.serverPath) + " : " +
                      run.platform.errorText());
            break;
    }
    return StageResult::Failed;
}

}  // namespace kedro

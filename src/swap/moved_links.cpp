#include "swap/moved_links.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "records/records.h"
#include "swap/chain_path.h"
#include "swap/chain_messages.h"
#include "swap/new_file.h"

namespace kedro {

namespace {

constexpr std::uint32_t kBufferSize = 1U << 20;
// Bytes with no link in them, this many or more, go by the system's copy.
constexpr std::uint32_t kSystemCopyFrom = 64U << 10;
// The links a walk ahead of the copy keeps: four bytes each.
constexpr std::size_t kWindow = 160000;

constexpr auto kNodeSize = static_cast<std::uint32_t>(LinkNode::kSize);
constexpr auto kLinkAt = static_cast<std::uint32_t>(LinkNode::kNext);

bool isNode(const std::uint8_t* bytes) { return std::memcmp(bytes, LinkNode::kTag.data(), LinkNode::kTag.size()) == 0; }

// ---- The chain walked in the copy's buffers, while it runs forward.

enum class Pass { Done, TurnsBack, Failed };

// Whether the chain from `node` turns back within its next few nodes, read as the inputs
// hold them: a guess that spares a long stretch copied for nothing. The walk in the buffers
// still decides, and any answer here leaves the new file as it must be. A read that fails
// is the copy's, with its message.
enum class Ahead { Forward, TurnsBack, Failed };

Ahead lookAhead(NewFile& file, std::uint32_t node, std::uint32_t shift) {
    constexpr int kLookAhead = 64;
    for (int step = 0; step < kLookAhead; ++step) {
        std::uint8_t bytes[LinkNode::kSize];
        if (std::uint64_t{node} + kNodeSize > file.length()) return Ahead::Forward;
        if (!file.readForCopy(node, bytes, kNodeSize)) return Ahead::Failed;
        const std::uint32_t next = readLe32(bytes + kLinkAt);
        if (!isNode(bytes) || next == 0 || next + shift == 0) return Ahead::Forward;
        if (next + shift <= node) return Ahead::TurnsBack;
        node = next + shift;
    }
    return Ahead::Forward;
}

Pass copyWhileForward(Run& run, NewFile& file, std::vector<std::uint8_t>& buffer) {
    const std::uint32_t length = file.length();
    const auto shift = static_cast<std::uint32_t>(run.job.shift);
    std::uint32_t node = run.job.loaderInfo.linkChainHead();
    bool walking = node != 0;
    run.job.chainEnd = ChainEnd::Ended;
    std::uint32_t start = 0;  // the buffer holds the bytes from here, links moved
    std::uint32_t held = 0;
    while (start < length) {
        // Bytes far from the next node, or past the chain's end, need no buffer.
        if (held == 0 && start > 0) {
            const std::uint32_t upTo = !walking ? length : node >= start + kSystemCopyFrom ? node : start;
            if (walking && upTo > start) {
                const Ahead ahead = lookAhead(file, node, shift);
                if (ahead == Ahead::Failed) return Pass::Failed;
                if (ahead == Ahead::TurnsBack) return Pass::TurnsBack;
            }
            if (upTo > start) {
                if (!file.copyUpTo(std::min(upTo, length), buffer)) return Pass::Failed;
                start = std::min(upTo, length);
                continue;
            }
        }
        const std::uint32_t more = std::min(kBufferSize - held, length - (start + held));
        if (!file.readForCopy(start + held, buffer.data() + held, more)) return Pass::Failed;
        held += more;
        const std::uint32_t end = start + held;
        while (walking) {
            if (std::uint64_t{node} + kNodeSize > length) {
                run.job.chainEnd = ChainEnd::Unreadable;
                walking = false;
                break;
            }
            if (node + kNodeSize > end) break;  // in the bytes still to come
            std::uint8_t* bytes = buffer.data() + (node - start);
            const std::uint32_t next = readLe32(bytes + kLinkAt);
            // A zero link ends the chain and stays zero.
            if (!isNode(bytes) || next == 0) {
                walking = false;
                break;
            }
            const std::uint32_t moved = next + shift;
            writeLe32(bytes + kLinkAt, moved);
            if (moved == 0) walking = false;
            if (moved != 0 && moved <= node) return Pass::TurnsBack;
            node = moved;
        }
        // A node that runs over the buffer's end keeps its bytes, moved links and all.
        const std::uint32_t cut = walking && node < end ? node : end;
        if (!file.write(buffer.data(), cut - start)) return Pass::Failed;
        std::memmove(buffer.data(), buffer.data() + (cut - start), end - cut);
        held = end - cut;
        start = cut;
    }
    return file.finish() ? Pass::Done : Pass::Failed;
}

// ---- The chain walked ahead of the copy.

// One step of the walk over the bytes the new file has before any link is moved. Those are
// the bytes each node is read with as long as no node lies within 8 bytes of another; a
// "Link" closer than that to a node means that nodes may overlap, and the walk gives way
// to one over the written file.
class AheadWalk {
public:
    enum class Stop { None, Overlap, ReadFailed };

    AheadWalk(NewFile& file, std::uint32_t shift) : file_(file), shift_(shift) {}

    std::optional<std::uint32_t> operator()(std::uint32_t node) {
        if (node == 0 || stop_ != Stop::None) return std::nullopt;
        if (std::uint64_t{node} + kNodeSize > file_.length()) {
            end_ = ChainEnd::Unreadable;
            return std::nullopt;
        }
        // The node and the 7 bytes before it: any other node that could overlap it.
        const std::uint32_t from = node >= 7 ? node - 7 : 0;
        std::uint8_t bytes[7 + LinkNode::kSize];
        const std::uint32_t count = node + kNodeSize - from;
        if (file_.read(from, bytes, count) != count) {
            stop_ = Stop::ReadFailed;
            return std::nullopt;
        }
        const std::uint8_t* at = bytes + (node - from);
        end_ = ChainEnd::Ended;
        if (!isNode(at)) return std::nullopt;
        for (std::uint32_t other = from; other + LinkNode::kTag.size() <= node + 7; ++other) {
            if (other != node && isNode(bytes + (other - from))) {
                stop_ = Stop::Overlap;
                return std::nullopt;
            }
        }
        const std::uint32_t next = readLe32(at + kLinkAt);
        if (next == 0) return std::nullopt;  // a zero link ends the chain and stays zero
        return next + shift_;
    }

    Stop stop() const { return stop_; }
    ChainEnd end() const { return end_; }

private:
    NewFile& file_;
    std::uint32_t shift_;
    Stop stop_ = Stop::None;
    ChainEnd end_ = ChainEnd::Ended;
};

// The nodes whose links move, from `from` on in file order, at most kWindow of them: a heap
// with the largest kept on top, made once at its full size.
class LinkWindow {
public:
    explicit LinkWindow(std::uint32_t from) : from_(from) {}

    void offer(std::uint32_t node) {
        if (node < from_) return;
        if (kept_.capacity() < kWindow) kept_.reserve(kWindow);
        if (kept_.size() < kWindow) {
            kept_.push_back(node);
            std::push_heap(kept_.begin(), kept_.end());
            return;
        }
        more_ = true;
        if (node < kept_.front()) {
            std::pop_heap(kept_.begin(), kept_.end());
            kept_.back() = node;
            std::push_heap(kept_.begin(), kept_.end());
        }
    }
    // Whether nodes beyond the window are left for another walk.
    bool more() const { return more_; }
    // The nodes kept, in file order, each once (a chain that loops offers some twice).
    std::vector<std::uint32_t> takeNodes() {
        std::sort_heap(kept_.begin(), kept_.end());
        kept_.erase(std::unique(kept_.begin(), kept_.end()), kept_.end());
        return std::move(kept_);
    }
    // The window after this one, reusing its room.
    void moveOnTo(std::uint32_t from, std::vector<std::uint32_t> room) {
        from_ = from;
        room.clear();
        kept_ = std::move(room);
        more_ = false;
    }

private:
    std::uint32_t from_;
    std::vector<std::uint32_t> kept_;
    bool more_ = false;
};

// The bytes up to `upTo`, with the links of `nodes` (in file order, each at least 8 bytes
// from the next) moved. A node's link that would run over a buffer's end starts the next one.
bool copyWithLinks(Run& run, NewFile& file, const std::vector<std::uint32_t>& nodes, std::uint32_t upTo,
                   std::vector<std::uint8_t>& buffer) {
    const auto shift = static_cast<std::uint32_t>(run.job.shift);
    auto next = nodes.begin();
    while (file.written() < upTo) {
        const std::uint32_t start = file.written();
        if (next == nodes.end() || *next + kLinkAt >= start + kSystemCopyFrom) {
            const std::uint32_t gapEnd = next == nodes.end() ? upTo : std::min(upTo, *next + kLinkAt);
            if (start > 0 && gapEnd > start && !file.copyUpTo(gapEnd, buffer)) return false;
            if (file.written() > start) continue;
        }
        std::uint32_t end = std::min(upTo, start + kBufferSize);
        for (auto n = next; n != nodes.end() && *n + kLinkAt < end; ++n) {
            if (*n + kNodeSize > end) end = *n + kLinkAt;
        }
        if (!file.readForCopy(start, buffer.data(), end - start)) return false;
        for (; next != nodes.end() && *next + kNodeSize <= end; ++next) {
            std::uint8_t* link = buffer.data() + (*next + kLinkAt - start);
            writeLe32(link, readLe32(link) + shift);
        }
        if (!file.write(buffer.data(), end - start)) return false;
    }
    return true;
}

// The bytes as they are, for a walk over the written file.
StageResult copyForLaterWalk(Run& run, NewFile& file, std::vector<std::uint8_t>& buffer) {
    run.job.chainEnd = ChainEnd::NotWalked;
    if (!file.startOver() || !copyWithLinks(run, file, {}, file.length(), buffer) || !file.finish()) {
        return StageResult::Failed;
    }
    return StageResult::GoOn;
}

StageResult copyWalkingAhead(Run& run, NewFile& file, std::vector<std::uint8_t>& buffer) {
    const std::uint32_t head = run.job.loaderInfo.linkChainHead();
    const auto shift = static_cast<std::uint32_t>(run.job.shift);
    AheadWalk step(file, shift);
    LinkWindow window(0);
    const ChainPath path = followChain(head, std::ref(step), [&](std::uint32_t node) { window.offer(node); });
    if (step.stop() == AheadWalk::Stop::ReadFailed) return linkReadFailed(run);
    if (step.stop() == AheadWalk::Stop::Overlap) return copyForLaterWalk(run, file, buffer);
    run.job.chainEnd = path.loops ? ChainEnd::Loops : step.end();
    if (!file.startOver()) return StageResult::Failed;
    for (;;) {
        const bool more = window.more();
        std::vector<std::uint32_t> nodes = window.takeNodes();
        // Every node left lies 8 bytes or more past the last one kept.
        const std::uint32_t last = nodes.empty() ? 0 : nodes.back();
        const std::uint32_t upTo = more ? last + kNodeSize : file.length();
        if (!copyWithLinks(run, file, nodes, upTo, buffer)) return StageResult::Failed;
        if (!more) break;
        // The next window: the same walk again, as far as the nodes whose links move.
        window.moveOnTo(last + 1, std::move(nodes));
        AheadWalk again(file, shift);
        std::uint32_t node = head;
        for (std::uint64_t i = 0; i < path.steps; ++i) {
            window.offer(node);
            const std::optional<std::uint32_t> next = again(node);
            if (again.stop() == AheadWalk::Stop::ReadFailed) return linkReadFailed(run);
            node = next.value_or(0);
        }
    }
    return file.finish() ? StageResult::GoOn : StageResult::Failed;
}

}  // namespace

StageResult writeNewFileMovingLinks(Run& run) {
    NewFile file(run);
    std::vector<std::uint8_t> buffer(kBufferSize);
    switch (copyWhileForward(run, file, buffer)) {
        case Pass::Done: return StageResult::GoOn;
        case Pass::Failed: return StageResult::Failed;
        case Pass::TurnsBack: break;
    }
    return copyWalkingAhead(run, file, buffer);
}

}  // namespace kedro

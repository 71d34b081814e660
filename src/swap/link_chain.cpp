#include "swap/link_chain.h"

#include <cstring>

#include "swap/visited_positions.h"

namespace kedro {

namespace {

StageResult readFailed(Run& run) {
    run.print("\a\n\n  Error reading KPX link data from target file " + run.job.targetPath + "!\n");
    return StageResult::Failed;
}

StageResult writeFailed(Run& run) {
    run.print("\a\n\n  Error writing KPX link data to target file " + run.job.targetPath + "!\n");
    return StageResult::Failed;
}

}  // namespace

StageResult relocateLinkChain(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    std::uint8_t* node = run.workBuffer.data();
    const auto nodeSize = static_cast<std::int32_t>(LinkNode::kSize);
    VisitedPositions visited;

    std::uint32_t p = job.loaderInfo.linkChainHead();
    while (p != 0) {
        // A chain that comes back would be moved twice, or walked forever.
        if (!visited.insert(p)) {
            run.print("\a\n\n  ERROR: KPX link chain in target file " + job.targetPath + " loops!\n");
            return StageResult::Failed;
        }
        if (platform.seek(job.targetHandle, p) < 0) return readFailed(run);
        if (platform.read(job.targetHandle, node, nodeSize) != nodeSize) return readFailed(run);
        if (std::memcmp(node, LinkNode::kTag.data(), LinkNode::kTag.size()) != 0) break;  // the chain ends here
        const std::uint32_t next = readLe32(node + LinkNode::kNext);
        // A zero link ends the chain and stays zero.
        if (next == 0) break;
        const std::uint32_t movedNext = next + static_cast<std::uint32_t>(job.shift);
        std::uint8_t stored[4];
        writeLe32(stored, movedNext);
        if (platform.seek(job.targetHandle, p + LinkNode::kNext) < 0) return writeFailed(run);
        if (platform.write(job.targetHandle, stored, 4) != 4) return writeFailed(run);
        p = movedNext;
    }
    // Links the platform held back go out now, so that their failure is this step's.
    if (platform.writeOut(job.targetHandle) != 0) return writeFailed(run);
    return StageResult::GoOn;
}

}  // namespace kedro

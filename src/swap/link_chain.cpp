#include "swap/link_chain.h"

#include "checks/shown_path.h"
#include "swap/chain_messages.h"
#include "swap/link_walk.h"

namespace kedro {

namespace {

StageResult writeFailed(Run& run) {
    run.print("\a\n\n  Error writing KPX link data to target file " + shownPath(run.job.targetPath) + "!\n");
    return StageResult::Failed;
}

// The run's answer to where a walk of the chain ended.
StageResult answerTo(Run& run, ChainEnd end) {
    switch (end) {
        case ChainEnd::Loops: return chainLoops(run);
        case ChainEnd::Unreadable: return linkReadFailed(run);
        case ChainEnd::Stopped: return writeFailed(run);
        case ChainEnd::Ended:
        case ChainEnd::NotWalked: break;
    }
    return StageResult::GoOn;
}

}  // namespace

StageResult relocateLinkChain(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    // The copy moved the links on its way; what is left is to tell where the walk ended.
    if (job.chainEnd != ChainEnd::NotWalked) return answerTo(run, job.chainEnd);
    // Nodes that overlap: walked over the written file, each read after the links before
    // it have moved.
    const ChainWalk walk =
        walkLinkChain(platform, job.targetHandle, job.loaderInfo.linkChainHead(), run.workBuffer.data(),
                      [&](std::uint32_t p, std::uint32_t next) -> std::optional<std::uint32_t> {
                          // A zero link ends the chain and stays zero.
                          if (next == 0) return 0;
                          const std::uint32_t movedNext = next + static_cast<std::uint32_t>(job.shift);
                          std::uint8_t stored[4];
                          writeLe32(stored, movedNext);
                          if (platform.seek(job.targetHandle, p + LinkNode::kNext) < 0 ||
                              platform.write(job.targetHandle, stored, 4) != 4) {
                              return std::nullopt;
                          }
                          return movedNext;
                      });
    if (walk.end != ChainEnd::Ended) return answerTo(run, walk.end);
    // Links the platform held back go out now, so that their failure is this step's.
    if (platform.writeOut(job.targetHandle) != 0) return writeFailed(run);
    return StageResult::GoOn;
}

}  // namespace kedro

#include "swap/link_chain.h"

#include "checks/shown_path.h"
#include "swap/link_walk.h"

namespace kedro {

namespace {

StageResult readFailed(Run& run) {
    run.print("\a\n\n  Error reading KPX link data from target file " + shownPath(run.job.targetPath) + "!\n");
    return StageResult::Failed;
}

StageResult writeFailed(Run& run) {
    run.print("\a\n\n  Error writing KPX link data to target file " + shownPath(run.job.targetPath) + "!\n");
    return StageResult::Failed;
}

}  // namespace

StageResult relocateLinkChain(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    // The copy moved the links on its way; what is left is to tell where the walk ended.
    switch (job.chainEnd) {
        case SwapJob::ChainEnd::Ended: return StageResult::GoOn;
        case SwapJob::ChainEnd::Loops:
            run.print("\a\n\n  ERROR: KPX link chain in Server file " + shownPath(job.serverPath) + " loops!\n");
            return StageResult::Failed;
        case SwapJob::ChainEnd::Unreadable: return readFailed(run);
        case SwapJob::ChainEnd::NotWalked: break;
    }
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
    switch (walk.end) {
        case ChainWalk::End::Loops:
            run.print("\a\n\n  ERROR: KPX link chain in Server file " + shownPath(job.serverPath) + " loops!\n");
            return StageResult::Failed;
        case ChainWalk::End::Unreadable: return readFailed(run);
        case ChainWalk::End::Stopped: return writeFailed(run);
        case ChainWalk::End::Chain: break;
    }
    // Links the platform held back go out now, so that their failure is this step's.
    if (platform.writeOut(job.targetHandle) != 0) return writeFailed(run);
    return StageResult::GoOn;
}

}  // namespace kedro

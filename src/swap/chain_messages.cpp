/*
 * Each function prints its message and returns Failed, so that a stage can end on a fault with a
 * plain `return chainLoops(run)`.
 */
#include "swap/chain_messages.h"

#include "checks/shown_path.h"

namespace kedro {

StageResult chainLoops(Run& run) {
    run.print("\a\n\n  ERROR: KPX link chain in Server file " + shownPath(run.job.serverPath) + " loops!\n");
    return StageResult::Failed;
}

StageResult linkReadFailed(Run& run) {
    run.print("\a\n\n  Error reading KPX link data from target file " + shownPath(run.job.targetPath) + "!\n");
    return StageResult::Failed;
}

}  // namespace kedro

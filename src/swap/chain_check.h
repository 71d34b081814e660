// The link chain walked before anything is written: over the bytes the new file will have,
// with each moved link held in memory, so that a node read after an earlier one moved sees
// the moved value, as the walk over the written file would. A chain that loops or points
// past the new file's end is the server file's fault, and is refused before the target exists.
#pragma once

#include "run/swap_job.h"

namespace kedro {

// Where `sameAsServer` is given, it tells too whether the new file would hold the very bytes
// of the server file (the same exchange again), told by reading, before anything is written.
StageResult checkLinkChain(Run& run, bool* sameAsServer = nullptr);

}  // namespace kedro

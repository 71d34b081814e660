// The fourth stage: tell where the copy's walk of the link chain ended; where the copy
// left the chain unwalked (nodes that overlap), walk it in the new server file and move
// every stored position of the next node by the shift of the OS image part.
#pragma once

#include "run/swap_job.h"

namespace kedro {

StageResult relocateLinkChain(Run& run);

// Says that the link data could not be read from the target file; Failed. The copy's walk
// ahead of it fails with the same words.
StageResult linkReadFailed(Run& run);

}  // namespace kedro

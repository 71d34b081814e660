// The fourth stage: walk the link chain in the new server file and move every stored
// position of the next node by the shift of the OS image part.
#pragma once

#include "run/swap_job.h"

namespace kedro {

StageResult relocateLinkChain(Run& run);

}  // namespace kedro

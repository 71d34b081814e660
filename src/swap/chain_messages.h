// What a run says of a faulty link chain, the same wherever the walk that finds the fault
// runs: the check before anything is written, the copy, or the link stage.
#pragma once

#include "run/swap_job.h"

namespace kedro {

// The chain in the server file comes back to a node it has passed; Failed.
StageResult chainLoops(Run& run);

// The link data could not be read from the target file; Failed.
StageResult linkReadFailed(Run& run);

}  // namespace kedro

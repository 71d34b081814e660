// The first stage: is the loader file one that can be swapped in, and does the server
// file hold a loader that can be swapped out? Fills the records of the job.
#pragma once

#include "cli/swap_job.h"

namespace kedro {

StageResult validateFiles(Run& run);

}  // namespace kedro

// The first check of a run (run/swap_job.h lists the stages): is the loader file one that
// can be swapped in, and does the server file hold a loader that can be swapped out? Fills
// the lengths and records of the job. A restore checks its backup with the server half.
#pragma once

#include "run/swap_job.h"

namespace kedro {

StageResult validateFiles(Run& run);

// The two halves of the server file's checks, for a file open as `h` under `path`: its
// length, then its header block with the info record and the swap format. They fill the
// job's server length and records.
StageResult checkServerLength(Run& run, const std::string& path, Handle h);
StageResult checkServerHeader(Run& run, const std::string& path, Handle h);

}  // namespace kedro

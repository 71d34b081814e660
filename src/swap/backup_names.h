// The backup's name beside the server file, checked before anything is written: it can be
// used, it is no input, and where an earlier backup holds it, a numbered name is left for
// that one to move to.
#pragma once

#include "run/swap_job.h"
#include "swap/file_names.h"

namespace kedro {

// Fills the job's backup names from `names`, those beside the server file; a dry run checks
// the same.
StageResult checkBackupNames(Run& run, const ServerFileNames& names);

}  // namespace kedro

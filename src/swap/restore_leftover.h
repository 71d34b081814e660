// A restore that stopped while the two files changed places leaves the replaced server file
// under the restore's own name (SERVER$$.RST). The next restore or exchange in the folder
// settles it under the lock, before anything else: a second name of the server file goes,
// a file of its own takes back the server's name where that is free, else the backup's
// where that is free, and anything else stops the run with the name told.
#pragma once

#include "run/swap_job.h"

namespace kedro {

// `serverFile` is the file the server path names. A dry run changes nothing: it reports a
// leftover and fails.
StageResult settleRestoreLeftover(Run& run, const std::string& serverFile, bool dryRun);

}  // namespace kedro

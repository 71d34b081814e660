// Puts the backup back: the file kept under ".OLD" becomes the server file again, and the
// server file it replaces takes the backup's name, so that a second restore undoes the
// first. A server file exists at every moment where the file system has hard links.
// Its steps, under the folder's lock and once a restore's leftover is settled
// (swap/restore_leftover.h) and the backup is found to be a server file:
//   1. the server file is kept under the restore's name (SERVER$$.RST): a second name, else
//      by a rename (where no server file is left, the backup simply takes its name);
//   2. the backup takes the server's name, replacing it beside a second name; a failure
//      undoes step 1;
//   3. the kept file takes the backup's name, the folder is flushed and the run reports.
#pragma once

#include "run/swap_job.h"

namespace kedro {

// The run's job holds the server path; GoOn when the backup is back in place.
StageResult restoreServerFile(Run& run);

}  // namespace kedro

// Puts the backup back: the file kept under ".OLD" becomes the server file again, and the
// server file it replaces takes the backup's name, so that a second restore undoes the
// first. A server file exists at every moment where the file system has hard links.
#pragma once

#include "run/swap_job.h"

namespace kedro {

// The run's job holds the server path; GoOn when the backup is back in place.
StageResult restoreServerFile(Run& run);

}  // namespace kedro

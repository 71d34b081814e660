// The version stage, after the files' validation: does the loader belong to the OS version
// in the server file? When the server already holds a loader of the same or a later level
// it answers AskFirst, and the run asks the question (checks/confirmation.h) before it goes on.
#pragma once

#include "run/swap_job.h"

namespace kedro {

// Whether the loader's version fits the version block found in the OS image header.
bool loaderFitsOsVersion(const SwapJob& job, const std::uint8_t* versionBlock);

// The same-or-newer test; true when the question is to be asked.
bool needsConfirmation(const SwapJob& job);

StageResult checkVersion(Run& run);

}  // namespace kedro

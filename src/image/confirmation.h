// The one question of a run, and the answer loop that reads it.
#pragma once

#include "cli/swap_job.h"

namespace kedro {

extern const char* const kSameOrNewerWarning;
extern const char* const kContinueQuestion;

// Asks and reads keys until the answer is yes (GoOn) or no (Failed).
StageResult askToContinue(Run& run);

}  // namespace kedro

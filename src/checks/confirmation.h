// The one question of a run, and the answer loop that reads it: asked where the version
// stage answered AskFirst, once both files and the chain are checked (a dry run shows the
// warning and asks nothing).
#pragma once

#include "run/swap_job.h"

namespace kedro {

extern const char* const kSameOrNewerWarning;
// The warning and the two files' types and levels, as the question and the dry run show it.
std::string sameOrNewerWarning(const SwapJob& job);
extern const char* const kContinueQuestion;

// The answer given on the command line before the run (--yes, --no), or none.
enum class AnswerAhead { None, Yes, No };

// Asks and reads keys until the answer is yes (GoOn) or no (Failed), or a caught signal
// stops the wait (Stopped, nothing shown after the question). An answer given ahead is shown
// after the question as the key would be, and no key is read.
StageResult askToContinue(Run& run, AnswerAhead ahead = AnswerAhead::None);

}  // namespace kedro

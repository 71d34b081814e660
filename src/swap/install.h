// The last stage: the new file put in the server file's place. Its steps:
//   1. a new file that holds the server file's very bytes is removed; nothing is renamed;
//   2. the new file gets the old one's owner, attributes and rights, goes to stable
//      storage, and all three files close;
//   3. an earlier backup moves to its numbered name, and the old server file is kept under
//      ".OLD" (not where it is itself a backup): as a second name, else as a copy (made
//      under ".BAK", then renamed), else by a rename;
//   4. the new file takes the server file's name, replacing it where it is still there;
//   5. the folder is flushed, the platform commits, and the run reports.
// GoOn means the new file is installed and the run has succeeded. A new file elsewhere
// (installOutputFile) takes steps 2, a rename that replaces nothing, and 5.
#pragma once

#include "run/swap_job.h"

namespace kedro {

StageResult installServerFile(Run& run);

// What a run tells when the server file already is the file it would write.
std::string alreadyInstalledText(const SwapJob& job);

// The renames themselves must survive a power cut: the folder of `path` is flushed, the
// platform commits what it holds back, then `success` is printed, and a warning after it
// when the flush failed; Failed, with the commit's message, when the commit failed.
StageResult reportWithFolderFlushed(Run& run, const std::string& path, const std::string& success);

// The new file under the output's name, which nothing held before; the inputs stay.
StageResult installOutputFile(Run& run);

}  // namespace kedro

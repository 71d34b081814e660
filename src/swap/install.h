// The last stage: make the new file durable, close all three files, keep the old server
// file under ".OLD", give the new file the server file's name and report. GoOn means the
// new file is installed and the run has succeeded.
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

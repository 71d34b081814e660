// The last stage: make the new file durable, close all three files, keep the old server
// file under ".OLD", give the new file the server file's name and report. It ends every
// run that reaches it and gives the exit status.
#pragma once

#include "cli/swap_job.h"

namespace kedro {

// The failure exit: closes what is open, the target first, then the server and the loader.
void closeOpenFiles(Run& run);

int installServerFile(Run& run);

// The renames themselves must survive a power cut: the folder of `path` is flushed, then
// `success` is printed, and a warning after it when the flush failed.
void reportWithFolderFlushed(Run& run, const std::string& path, const std::string& success);

// The new file under the output's name, which nothing held before; the inputs stay.
int installOutputFile(Run& run);

}  // namespace kedro

// The names the program keeps for its own work beside the files it writes: the new file
// while it is written, a backup while it is copied, the lock, and a restore's replaced file.
// A file of the user's under one of them would be taken for the program's own.
#pragma once

#include <string>
#include <vector>

#include "run/swap_job.h"

namespace kedro {

// The working names in the folder of `path` (formed from the path as the system takes it).
std::vector<std::string> ownNamesBeside(const Platform& platform, const std::string& path);

// Whether the last name of `path` is one of the working names, ignoring ASCII case.
bool isOwnName(const Platform& platform, const std::string& path);

// GoOn, or Failed with the refusal printed: `path` (as typed) names a file of the program's
// own, in the folder `workingPath` lies in. `input` is the file open under `path`, or
// kNoHandle; an open input is also refused where it is one of those files by identity, but
// for the server file under the restore's name, which the run settles once it holds the lock.
StageResult refuseOwnName(Run& run, const std::string& path, const std::string& workingPath, Handle input,
                          bool isServer = false);

}  // namespace kedro

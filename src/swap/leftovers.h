// What an earlier run may have left at a working name beside the files of this one (the new
// file's name, the backup copy's). The run removes it only where it surely is one: a regular
// file with one name, no input, beside a server file that still exists and is another file.
// Anything else there is someone's and stays: the run is refused before anything is written.
#pragma once

#include <functional>
#include <string>

#include "run/swap_job.h"

namespace kedro {

// Free: nothing there. Leftover: the run may remove it. InTheWay: anything else, never
// removed. Unremovable: a leftover this user may not remove (another user's in a sticky
// folder), and Untold: a name that cannot be looked at, each with the platform's error set.
enum class AtWorkingName { Free, Leftover, InTheWay, Unremovable, Untold };

// `loader` and `server` are the inputs, open (kNoHandle for none); `serverFile` is the file
// the server path names.
AtWorkingName judgeWorkingName(Platform& platform, const std::string& name, Handle loader, Handle server,
                               const std::string& serverFile);

// GoOn where the run may use `name`; else Failed, with the in-the-way message printed, or,
// for a leftover that cannot be removed or a name that cannot be told, `failed(reason)`:
// the message that the step using the name would give.
StageResult refuseWhatStandsAt(Run& run, const std::string& name,
                               const std::function<std::string(const std::string& reason)>& failed);

}  // namespace kedro

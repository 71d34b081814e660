// The new server file under the target's name (SERVER$$.SWP) beside the server file, or
// beside the output's name: the whole loader file and the server file's OS image with all
// that follows it, the loader's info record rewritten for the new positions.
// The target's states, in a run:
//   checked: nothing at its name, or a leftover of an earlier run (checkTargetFile);
//   made: the leftover removed, created empty, the owner's alone (buildTargetFile);
//   written: every byte, the links moved on the way (swap/moved_links.h), or left for the
//     link stage to move in place (swap/link_chain.h);
//   finished: the old file's owner, attributes and rights, flushed, closed (swap/install.h);
//   installed: renamed to the server file's name (or the output's), or removed where it
//     holds the server file's very bytes. A run that fails once it is made leaves it
//     there, a leftover for the next run.
#pragma once

#include "run/swap_job.h"
#include "swap/file_names.h"

namespace kedro {

// The server file's positions, moved by `shift`, taken into the loader's record; a 0
// means none and stays 0.
void takeOverPositions(InfoRecord& loaderInfo, const InfoRecord& serverInfo, std::int32_t shift,
                       std::uint32_t newOsImageOffset);

// Every check of the target's name that needs nothing written: the names the run will
// create, rename or replace are no input and hold nothing in the way, the folder takes a
// new file, and the new file fits 32-bit positions. A dry run ends after it.
StageResult checkTargetFile(Run& run);

StageResult buildTargetFile(Run& run);

}  // namespace kedro

// The third stage: the new server file under the temporary name beside the server file,
// made of the whole loader file and the server file's OS image with all that follows it,
// with the loader's info record rewritten for the new positions.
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

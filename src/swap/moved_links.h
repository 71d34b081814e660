// The new server file written in one pass over its bytes, with the next position of every
// link node moved by the shift in the bytes on their way. The chain is walked over the
// bytes the file will have, read from the inputs: a chain that runs forward is walked in
// the copy's own buffers; any other is walked ahead of the copy, which then takes the
// links in file order, a bounded window of them at a time. Where the walk ends is left in
// the job for the link stage to report, so that a faulty chain ends the run only once the
// new file is whole, as a walk over the written file would leave it.
#pragma once

#include "run/swap_job.h"

namespace kedro {

StageResult writeNewFileMovingLinks(Run& run);

}  // namespace kedro

// The link stage, once the new file is written: tells where the copy's walk of the link
// chain ended (swap/moved_links.h); where the copy left the chain unwalked (nodes that
// overlap), walks it in the new server file and moves every stored position of the next
// node by the shift of the OS image part, then has the platform write out what it holds.
#pragma once

#include "run/swap_job.h"

namespace kedro {

StageResult relocateLinkChain(Run& run);

}  // namespace kedro

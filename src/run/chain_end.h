// Where a walk along the link chain ended: the copy leaves it in the job for the link stage
// to report, and the walks over a file give it back (--info tells it).
#pragma once

namespace kedro {

enum class ChainEnd {
    NotWalked,   // not walked yet: the copy left the chain for a walk over the written file
    Ended,       // at a zero link or at bytes that are no node
    Loops,       // at a position met before
    Unreadable,  // at a node that cannot be read (past the end of the file)
    Stopped,     // where the walk's caller stopped it (a moved link that could not be written)
};

}  // namespace kedro

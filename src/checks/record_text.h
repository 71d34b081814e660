// Records told as text: the forms that --info and the messages comparing two files share.
#pragma once

#include <string>

#include "run/swap_job.h"
#include "records/records.h"

namespace kedro {

// The loader type string in quotes; a byte that is not printable ASCII goes out as \xNN
// (and a backslash as \\), so that no control sequence of a file reaches the terminal.
std::string quotedTypeString(const InfoRecord& info);

// The two files' type strings and loader levels, for the refusals and the warning that
// compare them; "none" for a server file without a version record.
std::string typesAndLevelsText(const SwapJob& job);

}  // namespace kedro

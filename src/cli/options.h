// The command line as a modern host expects it: options in the first argument, then the
// paths of an ordinary run.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kedro {

std::string optionsText();

// `arguments` are the command-line words after the program name; gives the exit status.
int runCommandLine(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace kedro

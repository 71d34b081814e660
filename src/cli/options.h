// The command line as a modern host expects it: options in the first argument, then the
// paths of an ordinary run.
#pragma once

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/disk_image/image_session.h"
#include "platform/platform.h"

namespace kedro {

// The options, and among them --image where `diskImages` can serve it.
std::string optionsText(bool diskImages);

// `arguments` are the command-line words after the program name; gives the exit status, or
// stoppedStatus() where a caught signal came during the command (run_sequence.h).
int runCommandLine(Platform& platform, Console& console, const std::vector<std::string>& arguments,
                   const DiskImageRunner& diskImages = {});

}  // namespace kedro

// The usage text with the default paths, as a "?" in the first path or a refused command
// line shows it, written out here so that a test catches a change of it.
#pragma once

#include <string>

namespace kedro {

inline const std::string kUsage =
    "\n  USAGE:  KEDRO [loaderFilePath [serverFilePath]]\n\n"
    "          Default loaderFilePath = C:\\VXSERVER\\LOADER.EXE\n"
    "          Default serverFilePath = C:\\VXSERVER\\SERVER.EXE\n\n";

// A third path, refused before anything is opened.
inline const std::string kTooManyArguments =
    "\a\n  ERROR: Too many arguments: give at most a loaderFilePath and a serverFilePath.\n" + kUsage +
    "  Try 'kedro --help' for the options.\n";

}  // namespace kedro

// The banner every run begins with, written out here so that a test catches a change of it;
// the version is the build's.
#pragma once

#include <string>

#include "run/program_version.h"

namespace kedro {

inline const std::string kBanner = std::string("\n\rKEDRO v") + KEDRO_VERSION + " -- Varnock 386 Loader Exchange Utility\n";

}  // namespace kedro

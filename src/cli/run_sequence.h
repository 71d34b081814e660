// The front end of a run: banner, paths, the two opens and the stages in their order.
// It gives the exit status; only main() ends the process.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kedro {

std::string bannerText();
std::string usageText(const std::string& loaderPath, const std::string& serverPath);

struct RunSettings {
    bool dryRun = false;               // every check, then stop before anything is created
    bool questionShowsUsage = true;    // a "?" in the first path asks for the usage text
    std::string outputPath{};          // the new file goes here, and the inputs stay as they are
};

// Gets the platform ready for `paths` (a disk image is opened and locked): prints what it
// says, and gives false when it refuses.
bool platformReadyFor(Platform& platform, const std::vector<std::string>& paths);

// `arguments` are the paths of the command line, counted as the usage text counts them.
int runExchange(Platform& platform, const std::vector<std::string>& arguments, const RunSettings& settings = {});

// The backup put back in the server file's place; `arguments` hold the server path, if any.
int runRestore(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace kedro

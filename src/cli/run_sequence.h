// The front end of a run: banner, paths, the two opens and the stages in their order.
// It gives the exit status; only main() ends the process.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kedro {

constexpr std::size_t kLongestPath = 4095;

std::string bannerText();
std::string usageText(const std::string& loaderPath, const std::string& serverPath);

// `arguments` are the command-line words after the program name.
int runExchange(Platform& platform, const std::vector<std::string>& arguments);

}  // namespace kedro

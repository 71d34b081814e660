// What the records of a file hold, told without changing anything: for the user who wants
// to see what they have before an exchange.
#pragma once

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/disk_image/image_session.h"
#include "platform/platform.h"

namespace kedro {

// Reports on each file of `arguments`, as text, or after "--json" as one JSON document;
// 0 when every file could be read and was recognised as a loader file or a server file,
// 1 otherwise.
int inspectFiles(Platform& platform, Console& console, const std::vector<std::string>& arguments,
                 ImageSession* image = nullptr);

}  // namespace kedro

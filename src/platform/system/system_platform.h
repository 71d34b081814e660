// The platform of the system this program is built for, chosen here and nowhere else: only
// the program's entry uses it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/disk_image/image_session.h"
#include "platform/platform.h"

namespace kedro {

struct SystemPlatform {
    std::unique_ptr<Platform> files;
    std::unique_ptr<Console> console;
    DiskImageRunner diskImages;  // empty where disk images are not served
};

// Makes the standard streams safe first (a closed one is opened on the null device, so
// that no file of the run takes its number), then the system's platform.
SystemPlatform makeSystemPlatform();

// What serves disk images on this system: empty where none are served.
DiskImageRunner systemDiskImages();

// The command line as the system holds it, as UTF-8 words after the program's name.
std::vector<std::string> commandLineWords(int argc, char** argv);

}  // namespace kedro

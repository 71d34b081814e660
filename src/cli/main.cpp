#include "cli/options.h"
#include "platform/system/system_platform.h"

// The version tag in the executable's data; nothing reads it at run time.
extern "C" {
[[gnu::used]] const char kedroVersionTag[] = "VeRsIoN=1.10";
}

int main(int argc, char** argv) {
    kedro::SystemPlatform system = kedro::makeSystemPlatform();
    const int status = kedro::runCommandLine(*system.files, *system.console, kedro::commandLineWords(argc, argv),
                                             system.diskImages);
    system.console->flushOutput();
    return status;
}

#include <string>
#include <vector>

#include "cli/options.h"
#include "platform/posix_platform.h"

// The version tag in the executable's data; nothing reads it at run time.
extern "C" {
[[gnu::used]] const char kedroVersionTag[] = "VeRsIoN=1.10";
}

int main(int argc, char** argv) {
    kedro::PosixPlatform platform;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const int status = kedro::runCommandLine(platform, arguments);
    platform.flushOutput();
    return status;
}

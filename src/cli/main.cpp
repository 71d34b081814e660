#include <string>
#include <vector>

#include "cli/options.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/win32_platform.h"
#else
#include "platform/posix_platform.h"
#endif

// The version tag in the executable's data; nothing reads it at run time.
extern "C" {
[[gnu::used]] const char kedroVersionTag[] = "VeRsIoN=1.10";
}

namespace {

#ifdef _WIN32
using SystemPlatform = kedro::Win32Platform;

// The command line as the system holds it, in UTF-16, turned into UTF-8 words.
std::vector<std::string> commandLineWords(int, char**) {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(kedro::narrow(words[i]));
    LocalFree(words);
    return arguments;
}
#else
using SystemPlatform = kedro::PosixPlatform;

std::vector<std::string> commandLineWords(int argc, char** argv) { return {argv + 1, argv + argc}; }
#endif

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
    // A closed standard input must not become the loader file, read as the answer.
    kedro::guardStandardDescriptors();
#endif
    SystemPlatform platform;
    const int status = kedro::runCommandLine(platform, commandLineWords(argc, argv));
    platform.flushOutput();
    return status;
}

#include "platform/system/system_platform.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/windows/win32_console.h"
#include "platform/windows/win32_platform.h"
#else
#include "platform/disk_image/disk_image_platform.h"
#include "platform/posix/break_signals.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_platform.h"
#endif

namespace kedro {

#ifdef _WIN32

// GNU mtools, which disk images need, is not there on Windows.
DiskImageRunner systemDiskImages() { return {}; }

SystemPlatform makeSystemPlatform() {
    return {std::make_unique<Win32Platform>(), std::make_unique<Win32Console>(), systemDiskImages()};
}

std::vector<std::string> commandLineWords(int, char**) {
    // In UTF-16 as the system holds it, whatever the code page.
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(narrow(words[i]));
    LocalFree(words);
    return arguments;
}

#else

namespace {

int runOnDiskImage(Platform& host, const std::string& imagePath, ImageAccess access,
                   const std::function<int(Platform&)>& command) {
    // A break must not leave the staging folder, with its copy of the server file, behind:
    // the run ends on its own way out, and the image platform's end removes the folder.
    const CaughtBreakSignals caught;
    MtoolsRunner mtools;
    DiskImagePlatform image(host, imagePath, mtools, realSystemCalls(), access);
    return command(image);
}

}  // namespace

DiskImageRunner systemDiskImages() { return runOnDiskImage; }

SystemPlatform makeSystemPlatform() {
    guardStandardDescriptors();
    return {std::make_unique<PosixPlatform>(), std::make_unique<PosixConsole>(), systemDiskImages()};
}

std::vector<std::string> commandLineWords(int argc, char** argv) { return {argv + 1, argv + argc}; }

#endif

}  // namespace kedro

#include "platform/system/system_platform.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "platform/disk_image/disk_image_platform.h"
#include "platform/windows/win32_break_hold.h"
#include "platform/windows/win32_console.h"
#include "platform/windows/win32_host_files.h"
#include "platform/windows/win32_platform.h"
#else
#include "platform/disk_image/disk_image_platform.h"
#include "platform/linux/break_signals.h"
#include "platform/linux/linux_break_hold.h"
#include "platform/linux/linux_console.h"
#include "platform/linux/linux_host_files.h"
#include "platform/linux/linux_platform.h"
#endif

namespace kedro {

#ifdef _WIN32

namespace {

// The formats QEMU writes beyond VHD and VDI need qemu-nbd, which Windows lacks: they are
// refused by name.
int runOnDiskImage(Platform& host, const std::string& imagePath, ImageAccess access,
                   const std::function<int(ImageSession&)>& command) {
    Win32HostFiles files;
    Win32BreakHold breaks;
    DiskImagePlatform image(host, imagePath, ImageServices{files, breaks, nullptr}, access);
    return command(image);
}

}  // namespace

DiskImageRunner systemDiskImages() { return runOnDiskImage; }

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
                   const std::function<int(ImageSession&)>& command) {
    // A break ends the run on its own way out, so that qemu-nbd, where it serves the image,
    // ends before the image is let go.
    const CaughtBreakSignals caught;
    LinuxHostFiles files(realSystemCalls());
    LinuxBreakHold breaks;
    const std::unique_ptr<QemuFormats> qemu = systemQemuFormats(realSystemCalls());
    DiskImagePlatform image(host, imagePath, ImageServices{files, breaks, qemu.get()}, access);
    return command(image);
}

}  // namespace

DiskImageRunner systemDiskImages() { return runOnDiskImage; }

SystemPlatform makeSystemPlatform() {
    guardStandardDescriptors();
    return {std::make_unique<LinuxPlatform>(), std::make_unique<LinuxConsole>(), systemDiskImages()};
}

std::vector<std::string> commandLineWords(int argc, char** argv) { return {argv + 1, argv + argc}; }

#endif

}  // namespace kedro

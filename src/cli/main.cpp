#include <csignal>

#include "cli/options.h"
#include "cli/run_sequence.h"
#include "platform/system/system_platform.h"
#include "run/program_version.h"

// The version tag in the executable's data; nothing reads it at run time, so the linker is
// told to keep it where it leaves out what nothing uses.
#if defined(__ELF__)
#define KEDRO_KEPT [[gnu::used, gnu::retain]]
#else
#define KEDRO_KEPT [[gnu::used]]
#endif
extern "C" {
KEDRO_KEPT const char kedroVersionTag[] = "VeRsIoN=" KEDRO_VERSION;
}

int main(int argc, char** argv) {
    int status = 0;
    {
        kedro::SystemPlatform system = kedro::makeSystemPlatform();
        status = kedro::runCommandLine(*system.files, *system.console, kedro::commandLineWords(argc, argv),
                                       system.diskImages);
        system.console->flushOutput();
    }  // the console puts the terminal back as it goes
    const int signalNumber = kedro::signalThatStopped(status);
    if (signalNumber == 0) return status;
#ifdef _WIN32
    // A break that a hold let through: the end the system's own handler makes on a break,
    // STATUS_CONTROL_C_EXIT.
    return static_cast<int>(0xC000013AUL);
#else
    // The run was stopped and has let go of everything: the end the signal would have made.
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
    return 128 + signalNumber;
#endif
}

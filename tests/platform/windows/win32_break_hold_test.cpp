// Breaks held on Windows. The console's events are given to the handler as the system gives
// them. A break let through stays for the rest of the process, so each run of holds that
// lets one through is made in a child of its own (a death test), as a run is one process.
#include "platform/windows/win32_break_hold.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "cli/options.h"
#include "cli/run_sequence.h"
#include "platform/windows/win32_console.h"
#include "support/memory_platform.h"

namespace kedro {
namespace {

// A run's holds, a hold inside another among them, with breaks coming: which check failed,
// or 0.
int holdsWithBreaks() {
    Win32BreakHold breaks;
    if (Win32BreakHold::heldBack(CTRL_C_EVENT)) return 1;  // not held: the system's handler ends the run
    breaks.hold();
    breaks.hold();
    if (!Win32BreakHold::heldBack(CTRL_BREAK_EVENT) || !Win32BreakHold::heldBack(CTRL_C_EVENT)) return 2;
    // A closed console ends the process whatever the handler says: the journal covers it.
    if (Win32BreakHold::heldBack(CTRL_CLOSE_EVENT)) return 3;
    breaks.release();
    if (caughtBreakSignal() != 0) return 4;  // the inner release lets nothing through
    if (!Win32BreakHold::heldBack(CTRL_C_EVENT)) return 5;  // still held
    breaks.release();
    if (caughtBreakSignal() != SIGBREAK) return 6;  // the first break, once
    if (Win32Console().caughtSignal() != SIGBREAK) return 7;  // the console tells it
    if (Win32BreakHold::heldBack(CTRL_C_EVENT)) return 8;  // let go
    // A later hold's break does not replace the one told.
    breaks.hold();
    Win32BreakHold::heldBack(CTRL_C_EVENT);
    breaks.release();
    return caughtBreakSignal() == SIGBREAK ? 0 : 9;
}

TEST(Win32BreakHold, ABreakWhileHeldIsTakenAndToldAsTheRunsCaughtSignalOnTheOuterRelease) {
    EXPECT_EXIT(std::_Exit(holdsWithBreaks()), ::testing::ExitedWithCode(0), "");
}

// Standard output that goes nowhere: the command's own text is not what is looked at.
struct NoOutput final : StandardOutput {
    bool isConsole() override { return false; }
    int writeBytes(const char*, std::size_t) override { return 0; }
    int writeConsole(const std::u16string&) override { return 0; }
};

// A command that a held Ctrl-C came during: the command line ends quietly with the stopped
// status, whatever the command gave, on the console's caught-signal path as on POSIX systems.
int commandLineWithAHeldBreak() {
    MemoryPlatform files;
    NoOutput output;
    Win32Console console(output);
    const DiskImageRunner images = [&files](Platform&, const std::string&, ImageAccess,
                                            const std::function<int(ImageSession&)>& command) {
        Win32BreakHold breaks;
        breaks.hold();
        Win32BreakHold::heldBack(CTRL_C_EVENT);
        breaks.release();
        MemoryImageSession session(files);
        return command(session);
    };
    const int status = runCommandLine(files, console, {"--image", "vm.img", "--version"}, images);
    return status == stoppedStatus(SIGINT) ? 0 : 1;
}

TEST(Win32BreakHold, ABreakLetThroughEndsTheCommandLineAsStopped) {
    EXPECT_EXIT(std::_Exit(commandLineWithAHeldBreak()), ::testing::ExitedWithCode(0), "");
}

TEST(Win32BreakHold, AHoldWithoutABreakLetsNothingThrough) {
    Win32BreakHold breaks;
    { const HeldBreaks held(breaks); }
    { const HeldBreaks held(breaks); }
    EXPECT_EQ(caughtBreakSignal(), 0);
    EXPECT_EQ(Win32Console().caughtSignal(), 0);
}

}  // namespace
}  // namespace kedro

// Breaks held on POSIX systems, each case in a child process of its own (a caught signal
// stays noted for the rest of a process).
#include "platform/linux/linux_break_hold.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace kedro {
namespace {

TEST(LinuxBreakHold, ABreakWhileHeldIsNotedOnlyOnTheOuterRelease) {
    EXPECT_EXIT(
        {
            const CaughtBreakSignals caught;
            LinuxBreakHold breaks;
            breaks.hold();
            breaks.hold();
            raise(SIGINT);
            const bool noneWhileHeld = pendingSignal() == 0;
            breaks.release();
            const bool noneWhileStillHeld = pendingSignal() == 0;
            breaks.release();
            std::_Exit(noneWhileHeld ? noneWhileStillHeld ? pendingSignal() == SIGINT ? 0 : 3 : 2 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LinuxBreakHold, WhereNothingCatchesItTheHeldSignalEndsTheRunOnRelease) {
    EXPECT_EXIT(
        {
            LinuxBreakHold breaks;
            {
                const HeldBreaks held(breaks);
                raise(SIGTERM);
                std::fputs("still running\n", stderr);
            }
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "still running");
}

}  // namespace
}  // namespace kedro

// Breaks held on Windows. The console's events are given to the handler as the system gives
// them, and the end of the run is a test's own, but in the one death test.
#include "platform/windows/win32_break_hold.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <vector>

namespace kedro {
namespace {

std::vector<unsigned long> ends;
void noteEnd(unsigned long event) { ends.push_back(event); }

TEST(Win32BreakHold, ABreakWhileHeldIsTakenAndEndsTheRunOnTheOuterRelease) {
    ends.clear();
    Win32BreakHold breaks(noteEnd);
    EXPECT_FALSE(Win32BreakHold::heldBack(CTRL_C_EVENT)) << "not held: the system's handler ends the run";
    breaks.hold();
    breaks.hold();
    EXPECT_TRUE(Win32BreakHold::heldBack(CTRL_BREAK_EVENT));
    EXPECT_TRUE(Win32BreakHold::heldBack(CTRL_C_EVENT));
    // A closed console ends the process whatever the handler says: the journal covers it.
    EXPECT_FALSE(Win32BreakHold::heldBack(CTRL_CLOSE_EVENT));
    breaks.release();
    EXPECT_TRUE(ends.empty());
    EXPECT_TRUE(Win32BreakHold::heldBack(CTRL_C_EVENT)) << "still held";
    breaks.release();
    EXPECT_EQ(ends, std::vector<unsigned long>{CTRL_BREAK_EVENT}) << "once, for the first";
    EXPECT_FALSE(Win32BreakHold::heldBack(CTRL_C_EVENT));
}

TEST(Win32BreakHold, AHoldWithoutABreakEndsNothing) {
    ends.clear();
    Win32BreakHold breaks(noteEnd);
    { const HeldBreaks held(breaks); }
    { const HeldBreaks held(breaks); }
    EXPECT_TRUE(ends.empty());
}

TEST(Win32BreakHold, TheEndIsTheOneTheSystemMakesOnABreak) {
    EXPECT_EXIT(endAsOnABreak(CTRL_C_EVENT), ::testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
}

}  // namespace
}  // namespace kedro

// Breaks held on Windows: while held, a console control handler takes Ctrl-C and
// Ctrl-Break and remembers the first; on release a remembered break ends the run as the
// system's own handler ends it on a break. A closed console, a log-off or a shut-down is
// not held: the process ends after the handlers return, and the journal covers it.
#pragma once

#include "platform/disk_image/break_hold.h"

namespace kedro {

// The end the system's handler makes on a break: ExitProcess(STATUS_CONTROL_C_EXIT). It is
// the program's own end on a break today too, as nothing catches one.
[[noreturn]] void endAsOnABreak(unsigned long event);

class Win32BreakHold final : public BreakHold {
public:
    // How a remembered break ends the run: the system's way, or a test's own.
    using BreakEnd = void (*)(unsigned long event);
    explicit Win32BreakHold(BreakEnd end = endAsOnABreak) : end_(end) {}
    ~Win32BreakHold() override;  // a hold still standing goes, and what it held with it
    Win32BreakHold(const Win32BreakHold&) = delete;
    Win32BreakHold& operator=(const Win32BreakHold&) = delete;

    // A hold inside a hold changes nothing; the outer release ends a held break.
    void hold() override;
    void release() override;

    // The handler as the system calls it, on a thread of its own: whether `event` is a
    // break held back (Ctrl-C, Ctrl-Break while a hold stands).
    static bool heldBack(unsigned long event);

private:
    BreakEnd end_;
    int depth_ = 0;
};

}  // namespace kedro

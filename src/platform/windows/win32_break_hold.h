// Breaks held on Windows: while held, a console control handler takes Ctrl-C and
// Ctrl-Break and remembers the first. On the outer release a remembered break becomes the
// run's caught break, which the console tells (caughtSignal()), so that the run ends on its
// own way out as a caught signal ends it on POSIX systems, and main() then ends as the
// system's own handler ends a program on a break. Outside a hold nothing catches a break:
// the system's handler ends the run at once, as it always has. A closed console, a log-off
// or a shut-down is not held: the process ends after the handlers return, and the journal
// covers it.
#pragma once

#include "platform/disk_image/break_hold.h"

namespace kedro {

// SIGINT for a Ctrl-C, SIGBREAK for a Ctrl-Break that a hold took and let through; 0 while
// none was. Once told it stays, as the run is ending.
int caughtBreakSignal();

class Win32BreakHold final : public BreakHold {
public:
    Win32BreakHold() = default;
    ~Win32BreakHold() override;  // a hold still standing goes, and what it held with it
    Win32BreakHold(const Win32BreakHold&) = delete;
    Win32BreakHold& operator=(const Win32BreakHold&) = delete;

    // A hold inside a hold changes nothing; the outer release lets a held break through.
    void hold() override;
    void release() override;

    // The handler as the system calls it, on a thread of its own: whether `event` is a
    // break held back (Ctrl-C, Ctrl-Break while a hold stands).
    static bool heldBack(unsigned long event);

private:
    int depth_ = 0;
};

}  // namespace kedro

// A break (SIGINT) or a termination signal (SIGTERM, SIGHUP) during a run on a disk image:
// caught as a flag, so that the run ends on its own way out, qemu-nbd ended and the
// terminal put back, and main() then ends as the signal would have. Runs on the host's
// files catch nothing.
#pragma once

#include <signal.h>

#include "platform/linux/system_calls.h"

namespace kedro {

// The three signals, as one set.
sigset_t breakSignalSet();
// The mask a child starts with: this process's, and the three blocked too.
sigset_t childSignalMask();

// While one lives the three signals set the flag, without SA_RESTART, so that a blocking
// read returns; then their actions are put back as they were. The flag stays. The wake-up
// pipe is made through `calls` by the first one, and kept for the process's life.
class CaughtBreakSignals {
public:
    explicit CaughtBreakSignals(SystemCalls& calls = realSystemCalls());
    ~CaughtBreakSignals();
    CaughtBreakSignals(const CaughtBreakSignals&) = delete;
    CaughtBreakSignals& operator=(const CaughtBreakSignals&) = delete;

private:
    struct sigaction previous_[3];
};
// Whether a CaughtBreakSignals lives, and whether `signalNumber` is one of the three.
bool breakSignalsCaught();
bool isBreakSignal(int signalNumber);
// The signal that came first, 0 while none came.
int pendingSignal();

// Waits, through `calls`, until `fd` has input, or until a caught signal comes: false for the
// signal. Where nothing is caught, true at once and the read blocks as it always has.
bool inputOrBreak(SystemCalls& calls, int fd);

// While one lives the three signals wait (the commit, the recovery): what comes meanwhile
// sets the flag once they are let through again. A child started meanwhile starts with them
// blocked.
class HeldBackSignals {
public:
    HeldBackSignals();
    ~HeldBackSignals();
    HeldBackSignals(const HeldBackSignals&) = delete;
    HeldBackSignals& operator=(const HeldBackSignals&) = delete;

private:
    sigset_t saved_;
};

}  // namespace kedro

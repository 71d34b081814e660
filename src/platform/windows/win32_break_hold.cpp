#include "platform/windows/win32_break_hold.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace kedro {

namespace {

constexpr unsigned long kNoBreak = ~0UL;

// Shared with the handler's thread.
std::atomic<bool> holding{false};
std::atomic<unsigned long> heldBreak{kNoBreak};
std::atomic<int> caughtBreak{0};

BOOL WINAPI holdBreak(DWORD event) { return Win32BreakHold::heldBack(event) ? TRUE : FALSE; }

}  // namespace

int caughtBreakSignal() { return caughtBreak; }

bool Win32BreakHold::heldBack(unsigned long event) {
    if (!holding || (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)) return false;
    unsigned long none = kNoBreak;
    heldBreak.compare_exchange_strong(none, event);  // the first one is told
    return true;
}

Win32BreakHold::~Win32BreakHold() {
    if (depth_ == 0) return;
    holding = false;
    SetConsoleCtrlHandler(holdBreak, FALSE);
    heldBreak = kNoBreak;
}

void Win32BreakHold::hold() {
    if (depth_++ > 0) return;
    heldBreak = kNoBreak;
    holding = true;
    // Called before the handlers added earlier (the console's own), which then see no break.
    SetConsoleCtrlHandler(holdBreak, TRUE);
}

void Win32BreakHold::release() {
    if (depth_ == 0 || --depth_ > 0) return;
    // A break from here on goes on to the system's handler, which ends the run at once.
    holding = false;
    SetConsoleCtrlHandler(holdBreak, FALSE);
    const unsigned long event = heldBreak.exchange(kNoBreak);
    if (event == kNoBreak) return;
    int none = 0;
    caughtBreak.compare_exchange_strong(none, event == CTRL_BREAK_EVENT ? SIGBREAK : SIGINT);
}

}  // namespace kedro

#include "platform/linux/break_signals.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace kedro {

namespace {

constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t firstSignal = 0;
bool caught = false;
// A byte in this pipe wakes a wait that began just before the signal came.
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void noteSignal(int signalNumber) {
    const int savedErrno = errno;
    if (firstSignal == 0) firstSignal = signalNumber;
    if (wakeWrite >= 0) {
        const char byte = 0;
        // The one system call not made through SystemCalls: a handler may make only
        // async-signal-safe ones, and a virtual call into a test's log is none.
        [[maybe_unused]] const ssize_t ignored = ::write(wakeWrite, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace

sigset_t breakSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signalNumber : kBreakSignals) sigaddset(&set, signalNumber);
    return set;
}

sigset_t childSignalMask() {
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    for (const int signalNumber : kBreakSignals) sigaddset(&mask, signalNumber);
    return mask;
}

CaughtBreakSignals::CaughtBreakSignals(SystemCalls& calls) {
    // Without it, a signal that comes between the look at the flag and the wait is seen
    // only once input comes.
    if (wakeRead < 0) {
        int ends[2];
        if (calls.nonBlockingPipe(ends) == 0) {
            wakeRead = ends[0];
            wakeWrite = ends[1];
        }
    }
    struct sigaction action {};
    action.sa_handler = noteSignal;
    action.sa_mask = breakSignalSet();
    action.sa_flags = 0;  // no SA_RESTART: a blocking read returns
    for (std::size_t i = 0; i < std::size(kBreakSignals); ++i) ::sigaction(kBreakSignals[i], &action, &previous_[i]);
    caught = true;
}

CaughtBreakSignals::~CaughtBreakSignals() {
    caught = false;
    for (std::size_t i = 0; i < std::size(kBreakSignals); ++i) ::sigaction(kBreakSignals[i], &previous_[i], nullptr);
}

bool breakSignalsCaught() { return caught; }

bool isBreakSignal(int signalNumber) {
    for (const int each : kBreakSignals) {
        if (each == signalNumber) return true;
    }
    return false;
}

int pendingSignal() { return firstSignal; }

bool inputOrBreak(SystemCalls& calls, int fd) {
    if (!caught) return true;
    for (;;) {
        if (firstSignal != 0) return false;
        pollfd waiting[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
        const int ready = calls.poll(waiting, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // A failed poll leaves it to the read to tell.
        if (ready < 0 || waiting[0].revents != 0) return firstSignal == 0;
    }
}

HeldBackSignals::HeldBackSignals() {
    const sigset_t held = breakSignalSet();
    ::pthread_sigmask(SIG_BLOCK, &held, &saved_);
}

HeldBackSignals::~HeldBackSignals() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace kedro

#include "platform/linux/terminal_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/linux/break_signals.h"

namespace kedro {

namespace {

// An escape sequence arrives as one burst; a lone Escape has nothing after it.
constexpr int kSequenceGapMs = 40;
constexpr unsigned char kEscape = 27;

struct termios savedSettings;
volatile sig_atomic_t savedFd = -1;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previousActions[sizeof kEndingSignals / sizeof kEndingSignals[0]];

extern "C" void restoreAndReraise(int signalNumber) {
    if (savedFd >= 0) tcsetattr(savedFd, TCSANOW, &savedSettings);
    // End as the signal would have ended the run without us.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

bool moreBytesWithin(int fd, int milliseconds) {
    struct pollfd waiting {fd, POLLIN, 0};
    for (;;) {
        const int ready = poll(&waiting, 1, milliseconds);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0 && (waiting.revents & POLLIN) != 0;
    }
}

void dropBurst(int fd) {
    unsigned char scratch[64];
    while (moreBytesWithin(fd, kSequenceGapMs)) {
        if (read(fd, scratch, sizeof scratch) <= 0) return;
    }
}

}  // namespace

bool beginTerminalKeys(int fd) {
    if (tcgetattr(fd, &savedSettings) != 0) return false;
    savedFd = fd;
    struct sigaction action {};
    action.sa_handler = restoreAndReraise;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        // A signal caught for the whole run (on a disk image) keeps its catch: the run then
        // ends on its own way out, which puts the terminal back too.
        const bool runCatchesIt = breakSignalsCaught() && isBreakSignal(kEndingSignals[i]);
        sigaction(kEndingSignals[i], runCatchesIt ? nullptr : &action, &previousActions[i]);
    }
    struct termios keys = savedSettings;
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    keys.c_lflag |= ISIG;  // Ctrl-C stays a break
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    // TCSAFLUSH drops what was typed before the question appeared.
    if (tcsetattr(fd, TCSAFLUSH, &keys) != 0) {
        endTerminalKeys(fd);
        return false;
    }
    return true;
}

Key readTerminalKey(SystemCalls& calls, int fd) {
    for (;;) {
        if (!inputOrBreak(calls, fd)) return Key{Key::Kind::Break, 0};
        unsigned char bytes[64];
        const ssize_t n = read(fd, bytes, sizeof bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Key{Key::Kind::End, 0};
        if (n > 1) {
            dropBurst(fd);
            return Key{Key::Kind::Ignored, 0};
        }
        if (bytes[0] == kEscape && moreBytesWithin(fd, kSequenceGapMs)) {
            dropBurst(fd);
            return Key{Key::Kind::Ignored, 0};
        }
        return Key{Key::Kind::Char, bytes[0]};
    }
}

void endTerminalKeys(int fd) {
    if (savedFd < 0) return;
    tcsetattr(fd, TCSANOW, &savedSettings);
    savedFd = -1;
    for (std::size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
        sigaction(kEndingSignals[i], &previousActions[i], nullptr);
    }
}

}  // namespace kedro

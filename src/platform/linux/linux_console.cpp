/*
 * Standard output text collects in one string that goes out at once on a terminal, and elsewhere
 * when 4096 bytes have gathered; error text bypasses it. Keys come from the terminal's key mode,
 * or byte by byte from a file or pipe. guardStandardDescriptors must run before a console is
 * built, because the constructor turns the flag it sets into the first output error.
 */
#include "platform/linux/linux_console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/break_signals.h"
#include "platform/linux/terminal_keys.h"

namespace kedro {

namespace {

constexpr std::size_t kOutputBlock = 4096;

}  // namespace

namespace {
bool outputWasClosed = false;
}

void guardStandardDescriptors(SystemCalls& calls) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (calls.fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) outputWasClosed = true;
        // The lowest free number is this one, since those below it are open.
        const int null = calls.open("/dev/null", O_RDWR, 0);
        if (null >= 0 && null != fd) calls.close(null);
    }
}

bool standardOutputWasClosed() { return outputWasClosed; }

LinuxConsole::LinuxConsole(SystemCalls& calls)
    : calls_(calls),
      outputIsTerminal_(calls.isatty(STDOUT_FILENO) == 1),
      outputError_(standardOutputWasClosed() ? EBADF : 0),
      inputIsTerminal_(calls.isatty(STDIN_FILENO) == 1) {}

LinuxConsole::~LinuxConsole() {
    endKeys();
    flushOutput();
}

void LinuxConsole::writeText(std::string_view text) {
    pendingOutput_.append(text);
    // Off a terminal, 4000 bytes pending and 100 more make 4100, and all of them go out, not just
    // 4096.
    if (outputIsTerminal_ || pendingOutput_.size() >= kOutputBlock) flushOutput();
}

void LinuxConsole::flushOutput() {
    if (pendingOutput_.empty()) return;
    const char* data = pendingOutput_.data();
    std::size_t left = pendingOutput_.size();
    while (left > 0) {
        const ssize_t n = calls_.write(STDOUT_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The first error stays, so a later one cannot replace the EBADF of a closed output.
            if (outputError_ == 0) outputError_ = n < 0 ? errno : EIO;
            break;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // After a failure the unwritten rest is dropped too; only outputError() tells of it.
    pendingOutput_.clear();
}

void LinuxConsole::writeError(std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = calls_.write(STDERR_FILENO, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void LinuxConsole::beginKeys() {
    if (inputIsTerminal_) keysBegun_ = beginTerminalKeys(STDIN_FILENO);
}

Key LinuxConsole::readKey() {
    if (inputIsTerminal_) return readTerminalKey(calls_, STDIN_FILENO);
    // A file or a pipe: each byte is a key.
    unsigned char byte = 0;
    for (;;) {
        // Asked again after each EINTR, so a break that interrupts the read comes back as a Break
        // key.
        if (!inputOrBreak(calls_, STDIN_FILENO)) return Key{Key::Kind::Break, 0};
        const ssize_t n = calls_.read(STDIN_FILENO, &byte, 1);
        if (n == 1) return Key{Key::Kind::Char, byte};
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the input just as the end of the file does.
        return Key{Key::Kind::End, 0};
    }
}

int LinuxConsole::caughtSignal() const { return pendingSignal(); }

void LinuxConsole::endKeys() {
    // The flag makes a second call harmless: the destructor calls this even after an explicit
    // endKeys().
    if (keysBegun_) endTerminalKeys(STDIN_FILENO);
    keysBegun_ = false;
}

}  // namespace kedro

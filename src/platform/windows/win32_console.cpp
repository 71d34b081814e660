#include "platform/windows/win32_console.h"

#include <windows.h>

#include <cerrno>

#include "platform/windows/console_keys.h"
#include "platform/windows/win32_break_hold.h"
#include "platform/windows/win32_errors.h"

namespace kedro {

namespace {

constexpr std::size_t kOutputBlock = 4096;

// Writes all of `data` to the file or pipe `to`: 0, or the error number of the failure.
int writeAll(HANDLE to, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(to, data, static_cast<DWORD>(size), &written, nullptr)) return errorNumberFor(GetLastError());
        if (written == 0) return EIO;
        data += written;
        size -= written;
    }
    return 0;
}

class SystemStandardOutput final : public StandardOutput {
public:
    bool isConsole() override {
        DWORD mode = 0;
        return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
    }
    int writeBytes(const char* data, std::size_t size) override {
        return writeAll(GetStdHandle(STD_OUTPUT_HANDLE), data, size);
    }
    int writeConsole(const std::u16string& text) override {
        const auto* data = reinterpret_cast<const wchar_t*>(text.data());
        std::size_t left = text.size();
        while (left > 0) {
            DWORD written = 0;
            if (!WriteConsoleW(GetStdHandle(STD_OUTPUT_HANDLE), data, static_cast<DWORD>(left), &written, nullptr)) {
                return errorNumberFor(GetLastError());
            }
            if (written == 0) return EIO;
            data += written;
            left -= written;
        }
        return 0;
    }
};

HANDLE consoleInput = INVALID_HANDLE_VALUE;
DWORD consoleModeToRestore = 0;

// A break ends the run as it would without us; the console's mode goes back first.
BOOL WINAPI restoreConsoleOnBreak(DWORD) {
    if (consoleInput != INVALID_HANDLE_VALUE) SetConsoleMode(consoleInput, consoleModeToRestore);
    return FALSE;
}

}  // namespace

StandardOutput& systemStandardOutput() {
    static SystemStandardOutput output;
    return output;
}

Win32Console::Win32Console(StandardOutput& output) : output_(output) {
    outputIsConsole_ = output_.isConsole();
    DWORD mode = 0;
    inputIsConsole_ = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

Win32Console::~Win32Console() {
    endKeys();
    flushOutput();
}

void Win32Console::writeText(std::string_view text) {
    pendingOutput_.append(text);
    if (outputIsConsole_ || pendingOutput_.size() >= kOutputBlock) flushOutput();
}

void Win32Console::flushOutput() {
    if (pendingOutput_.empty()) return;
    // A console shows characters, not bytes in its code page: it takes the text in UTF-16.
    const int error = outputIsConsole_ ? output_.writeConsole(consoleText_.convert(pendingOutput_))
                                       : output_.writeBytes(pendingOutput_.data(), pendingOutput_.size());
    if (outputError_ == 0) outputError_ = error;
    pendingOutput_.clear();
}

void Win32Console::writeError(std::string_view text) { writeAll(GetStdHandle(STD_ERROR_HANDLE), text.data(), text.size()); }

void Win32Console::beginKeys() {
    if (!inputIsConsole_) return;
    consoleInput = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(consoleInput, &savedInputMode_)) return;
    consoleModeToRestore = savedInputMode_;
    SetConsoleCtrlHandler(restoreConsoleOnBreak, TRUE);
    // Single keys, no echo, and Ctrl-C as a key, so that it ends the run through its
    // failure exit; Ctrl-Break stays a break. What was typed ahead goes.
    SetConsoleMode(consoleInput, 0);
    FlushConsoleInputBuffer(consoleInput);
    keysBegun_ = true;
}

Key Win32Console::readKey() {
    if (!inputIsConsole_) {
        // A file or a pipe: each byte is a key.
        unsigned char byte = 0;
        DWORD got = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) || got == 0) return Key{Key::Kind::End, 0};
        return Key{Key::Kind::Char, byte};
    }
    for (;;) {
        INPUT_RECORD record{};
        DWORD got = 0;
        if (!ReadConsoleInputW(consoleInput, &record, 1, &got) || got == 0) return Key{Key::Kind::End, 0};
        if (record.EventType != KEY_EVENT) continue;
        const KEY_EVENT_RECORD& event = record.Event.KeyEvent;
        const auto key = keyOfConsoleEvent({event.bKeyDown != 0, static_cast<char16_t>(event.uChar.UnicodeChar),
                                            static_cast<std::uint16_t>(event.wVirtualKeyCode)});
        if (key) return *key;
    }
}

void Win32Console::endKeys() {
    if (!keysBegun_) return;
    SetConsoleMode(consoleInput, savedInputMode_);
    SetConsoleCtrlHandler(restoreConsoleOnBreak, FALSE);
    keysBegun_ = false;
}

int Win32Console::caughtSignal() const { return caughtBreakSignal(); }

}  // namespace kedro

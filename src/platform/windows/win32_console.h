// The console on Windows: characters to a console (WriteConsoleW) and bytes to a file or
// a pipe, standard error, and the keys of a console or the bytes of a pipe.
#pragma once

#include <string>

#include "platform/console.h"
#include "platform/windows/console_text.h"

namespace kedro {

// Standard output as the platform writes it: the system's by default, a test's own in tests.
class StandardOutput {
public:
    virtual ~StandardOutput() = default;
    virtual bool isConsole() = 0;
    // Each gives 0, or the error number of the write that failed.
    virtual int writeBytes(const char* data, std::size_t size) = 0;  // a file or a pipe
    virtual int writeConsole(const std::u16string& text) = 0;        // a console, in UTF-16
};

StandardOutput& systemStandardOutput();

class Win32Console final : public Console {
public:
    explicit Win32Console(StandardOutput& output = systemStandardOutput());
    ~Win32Console() override;

    void writeText(std::string_view text) override;
    void flushOutput() override;
    int outputError() const override { return outputError_; }
    void writeError(std::string_view text) override;

    void beginKeys() override;
    Key readKey() override;
    void endKeys() override;

    // A break that a hold of the disk image's took and let through (win32_break_hold.h).
    int caughtSignal() const override;

private:
    StandardOutput& output_;
    bool outputIsConsole_ = false;
    ConsoleText consoleText_;
    std::string pendingOutput_;
    int outputError_ = 0;
    bool inputIsConsole_ = false;
    bool keysBegun_ = false;
    unsigned long savedInputMode_ = 0;
};

}  // namespace kedro

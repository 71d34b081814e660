// The console on Linux: standard output written at once on a terminal and in
// blocks elsewhere, standard error, and the keys of a terminal or the bytes of a pipe.
#pragma once

#include <string>

#include "platform/console.h"
#include "platform/linux/system_calls.h"

namespace kedro {

// Standard input, output and error that are closed are opened on the null device, so that
// no file the run opens takes their numbers (a loader read as the answer to the question).
void guardStandardDescriptors(SystemCalls& calls = realSystemCalls());
// Whether the guard found standard output closed: writes to it then count as failed.
bool standardOutputWasClosed();

class LinuxConsole final : public Console {
public:
    explicit LinuxConsole(SystemCalls& calls = realSystemCalls());
    ~LinuxConsole() override;

    void writeText(std::string_view text) override;
    void flushOutput() override;
    int outputError() const override { return outputError_; }
    void writeError(std::string_view text) override;

    void beginKeys() override;
    Key readKey() override;
    void endKeys() override;
    int caughtSignal() const override;

private:
    SystemCalls& calls_;
    bool outputIsTerminal_ = false;
    std::string pendingOutput_;
    int outputError_ = 0;
    bool inputIsTerminal_ = false;
    bool keysBegun_ = false;
};

}  // namespace kedro

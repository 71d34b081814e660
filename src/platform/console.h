// The console the utility takes from the operating system: standard output, standard
// error and the keyboard for the one question. A platform that serves files from elsewhere
// (a disk image) leaves the console to the system's.
#pragma once

#include <string_view>

namespace kedro {

// One key of the answer to the question, as the keyboard reading gives it.
struct Key {
    // Interrupt: Ctrl-C where it comes as a key (a Windows console), which ends the run.
    // Break: a caught signal came while the key was awaited (caughtSignal() tells which):
    // the run ends at once and says nothing more.
    enum class Kind { Char, Ignored, End, Interrupt, Break };
    Kind kind = Kind::End;
    unsigned char ch = 0;  // the byte, for Kind::Char
};

class Console {
public:
    virtual ~Console() = default;

    // Standard output: at once on a terminal, in blocks when redirected.
    virtual void writeText(std::string_view text) = 0;
    virtual void flushOutput() = 0;
    // The error number of the first write to standard output that failed (EBADF when it
    // was closed as the program started), 0 while every write got out.
    virtual int outputError() const = 0;
    // Standard error: at once, unbuffered.
    virtual void writeError(std::string_view text) = 0;

    // The keyboard, for the one question: begin switches to single-key reading and
    // drops what was typed so far; end puts the input back as it was.
    virtual void beginKeys() = 0;
    virtual Key readKey() = 0;
    virtual void endKeys() = 0;

    // The break or termination signal that came during the run, where the run catches them
    // (on a disk image): its number, 0 while none came or none is caught.
    virtual int caughtSignal() const { return 0; }
};

}  // namespace kedro

#include "checks/confirmation.h"

#include "checks/record_text.h"
#include "platform/paths.h"

namespace kedro {

const char* const kSameOrNewerWarning =
    "\a  WARNING: The Server File contains a loader that is the same or newer\n"
    "           than the Loader File you are attempting to swap in!\n\n";
const char* const kContinueQuestion = "  Do you want to continue anyway (y/n)? ";

std::string sameOrNewerWarning(const SwapJob& job) { return kSameOrNewerWarning + typesAndLevelsText(job); }

namespace {
constexpr unsigned char kEscape = 27;
}

namespace {

StageResult consented(Run& run) {
    run.print("y\n\n");
    return StageResult::GoOn;
}

StageResult refused(Run& run, bool inputEnded) {
    run.print("\n\n  Program terminated by user.\n");
    if (inputEnded) run.print("  No answer came: the input ended. Give --yes or --no to answer ahead.\n");
    return StageResult::Failed;
}

}  // namespace

StageResult askToContinue(Run& run, AnswerAhead ahead) {
    Console& console = run.console;
    if (ahead != AnswerAhead::None) {
        run.print(sameOrNewerWarning(run.job));
        run.print(kContinueQuestion);
        return ahead == AnswerAhead::Yes ? consented(run) : refused(run, false);
    }
    // Single keys from here on: what was typed before the question appeared is dropped,
    // and a key typed once it shows is not echoed.
    console.beginKeys();
    run.print(sameOrNewerWarning(run.job));
    run.print(kContinueQuestion);
    console.flushOutput();  // the question shows before any key is read
    for (;;) {
        const Key key = console.readKey();
        if (key.kind == Key::Kind::Ignored) continue;
        if (key.kind == Key::Kind::Break) {
            console.endKeys();
            return StageResult::Stopped;
        }
        // The end of the input before an answer is no consent.
        const char folded = key.kind == Key::Kind::End ? 'n' : toLowerAscii(static_cast<char>(key.ch));
        if (folded == 'y') {
            console.endKeys();
            return consented(run);
        }
        // Ctrl-C, where it comes as a key, refuses too: the run ends with its failure status.
        if (folded == 'n' || key.ch == kEscape || key.kind == Key::Kind::Interrupt) {
            console.endKeys();
            return refused(run, key.kind == Key::Kind::End);
        }
    }
}

}  // namespace kedro

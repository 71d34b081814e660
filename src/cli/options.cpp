#include "cli/options.h"

#include "cli/image_words.h"
#include "cli/run_sequence.h"
#include "run/swap_job.h"
#include "cli/inspection.h"

namespace kedro {

std::string optionsText(bool diskImages) {
    // Only what works here: a build that serves no disk images says nothing of them.
    const char* const imageOption = diskImages ? "          --image IMAGE [option] [paths]\n"
                                                 "                            paths with a drive letter (C:\\...) name files in "
                                                 "the disk image\n"
                                                 "          --image IMAGE --discard-journal\n"
                                                 "                            the journal beside the image removed; what it "
                                                 "would do is told first\n"
                                               : "";
    return "  OPTIONS (first argument only):\n"
           "          --help, -h        this text\n"
           "          --yes, --no       the answer to the question, given ahead of the other options\n"
           "          --version         the program's version\n"
           "          --info FILE...    what the records of each file hold; nothing is changed\n"
           "          --info --json FILE...\n"
           "                            the same as one JSON document, for programs\n"
           "          --check [loaderFilePath [serverFilePath]]\n"
           "                            every check of an exchange, and nothing written\n"
           "          --output NEWFILE [loaderFilePath [serverFilePath]]\n"
           "                            the new Server file written to NEWFILE; the inputs stay\n"
           "          --restore [serverFilePath]\n"
           "                            the backup (.OLD) put back; the replaced file becomes it\n"
           + std::string(imageOption) + "          --                the arguments that follow are paths\n\n";
}

namespace {

// What the words before the command proper have said: an answer given ahead, and whether
// the files are those of a disk image.
struct Prefix {
    AnswerAhead answer = AnswerAhead::None;
    bool onDiskImage = false;
};

// What a command gave: its status, and whether its output is its result (a failed write
// of it then fails the run).
struct Outcome {
    int status = 0;
    bool outputIsResult = false;
};

// What a command runs over: the files, the console, what serves disk images here, and the
// disk image the files are in, if any.
struct Services {
    Platform& platform;
    Console& console;
    const DiskImageRunner& diskImages;
    ImageSession* image = nullptr;
};

Outcome runCommand(const Services& with, const std::vector<std::string>& arguments, const Prefix& prefix);

// A refusal of the command line: the banner, the message and the pointer to the options.
Outcome refuseOption(Console& console, const std::string& message) {
    console.writeText(bannerText() + message + kOptionsHint);
    return {1};
}

// What the command after `--image IMAGE` does with the image: --info and --check only read
// it, whatever answer is given ahead of them.
ImageAccess accessOf(const std::vector<std::string>& command) {
    for (const std::string& word : command) {
        if (word == "--yes" || word == "--no") continue;
        if (word == "--discard-journal") return ImageAccess::DiscardJournal;
        return word == "--info" || word == "--check" ? ImageAccess::ReadOnly : ImageAccess::ReadWrite;
    }
    return ImageAccess::ReadWrite;
}

// `--image IMAGE` and then a command line as without it, over the files of the image.
Outcome runOnDiskImage(const Services& with, const std::vector<std::string>& arguments, Prefix prefix) {
    if (prefix.onDiskImage) return refuseOption(with.console, "\a\n  ERROR: --image is given once\n\n");
    if (arguments.empty() || arguments[0].empty() || arguments[0].rfind("--", 0) == 0) {
        return refuseOption(with.console, "\a\n  ERROR: --image needs the path of the disk image\n\n");
    }
    if (!with.diskImages) {
        with.console.writeText(bannerText() + "\a\n  ERROR: --image is not served by this build.\n\n");
        return {1};
    }
    prefix.onDiskImage = true;
    Outcome outcome;
    const std::vector<std::string> command(arguments.begin() + 1, arguments.end());
    if (command.size() == 1 && command[0] == "--discard-journal") {
        // The image platform's getting ready is the whole of it: the journal judged, what it
        // would have done told, and the journal removed.
        with.diskImages(with.platform, arguments[0], ImageAccess::DiscardJournal, [&](ImageSession& image) {
            ImageReports said;
            outcome.status = image.discardJournal(said) == 0 ? 0 : 1;
            with.console.writeText(bannerText() + wordsOf(said));
            return outcome.status;
        });
        return outcome;
    }
    if (accessOf(command) == ImageAccess::DiscardJournal) {
        return refuseOption(with.console, "\a\n  ERROR: --discard-journal is given alone after --image IMAGE\n\n");
    }
    with.diskImages(with.platform, arguments[0], accessOf(command), [&](ImageSession& image) {
        outcome = runCommand(Services{image.files(), with.console, with.diskImages, &image},
                             {arguments.begin() + 1, arguments.end()}, prefix);
        // A run that failed inside the image leaves there what it would leave in a host
        // folder, so that its message is true; a successful one has committed already.
        if (outcome.status != 0) {
            ImageReports said;
            if (image.finish(said) != 0) outcome.status = 1;
            with.console.writeText(wordsOf(said));
        }
        return outcome.status;
    });
    return outcome;
}

Outcome runCommand(const Services& with, const std::vector<std::string>& arguments, const Prefix& prefix) {
    Platform& platform = with.platform;
    Console& console = with.console;
    if (arguments.empty() || arguments[0].find('?') != std::string::npos) {
        return {runExchange(platform, console, arguments, RunSettings{.answer = prefix.answer, .image = with.image})};
    }
    const std::string& first = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (first == "--yes" || first == "--no") {
        if (prefix.answer != AnswerAhead::None) return refuseOption(console, "\a\n  ERROR: --yes or --no is given once\n\n");
        Prefix answered = prefix;
        answered.answer = first == "--yes" ? AnswerAhead::Yes : AnswerAhead::No;
        return runCommand(with, rest, answered);
    }
    if (first == "--help" || first == "-h") {
        console.writeText(bannerText() + usageText(kDefaultLoaderPath, kDefaultServerPath) + optionsText(bool(with.diskImages)));
        return {0, true};
    }
    if (first == "--version") {
        console.writeText(std::string(kProgramName) + " " + kProgramVersion + "\n");
        return {0, true};
    }
    if (first == "--info") return {inspectFiles(platform, console, rest, with.image), true};
    // What a run would ask is the status of a dry run, whatever answer was given ahead.
    if (first == "--check") return {runExchange(platform, console, rest, RunSettings{.dryRun = true, .image = with.image}), true};
    if (first == "--restore") return {runRestore(platform, console, rest, with.image)};
    if (first == "--image") return runOnDiskImage(with, rest, prefix);
    if (first == "--output") {
        if (rest.empty() || rest[0].empty()) {
            return refuseOption(console, "\a\n  ERROR: --output needs the path of the new file\n\n");
        }
        return {runExchange(platform, console, {rest.begin() + 1, rest.end()},
                            RunSettings{.outputPath = rest[0], .answer = prefix.answer, .image = with.image})};
    }
    if (first == "--") {
        return {runExchange(platform, console, rest,
                            RunSettings{.questionShowsUsage = false, .answer = prefix.answer, .image = with.image})};
    }
    if (first.rfind("--", 0) == 0) {
        return refuseOption(console, "\a\n  ERROR: Unknown option " + first + "\n" +
                                          usageText(kDefaultLoaderPath, kDefaultServerPath));
    }
    return {runExchange(platform, console, arguments, RunSettings{.answer = prefix.answer, .image = with.image})};
}

}  // namespace

int runCommandLine(Platform& platform, Console& console, const std::vector<std::string>& arguments,
                   const DiskImageRunner& diskImages) {
    const Outcome outcome = runCommand(Services{platform, console, diskImages}, arguments, {});
    // A caught signal ends the command quietly, whatever it gave.
    if (const int signalNumber = console.caughtSignal(); signalNumber != 0) return stoppedStatus(signalNumber);
    // Output that did not get out is said once, on standard error. Where the output is the
    // command's result, the run fails; an exchange keeps its own status.
    console.flushOutput();
    const int error = console.outputError();
    if (error == 0) return outcome.status;
    console.writeError("kedro: write error: " + errorTextFor(error));
    return outcome.outputIsResult ? 1 : outcome.status;
}

}  // namespace kedro

// The front end of a run: banner, paths, the two opens and the stages in their order.
// It gives the exit status; only main() ends the process.
#pragma once

#include <string>
#include <vector>

#include "checks/confirmation.h"
#include "platform/console.h"
#include "platform/disk_image/image_session.h"
#include "platform/platform.h"

namespace kedro {

std::string bannerText();
std::string usageText(const std::string& loaderPath, const std::string& serverPath);
// The last line of every refusal of the command line itself.
inline constexpr const char* kOptionsHint = "  Try 'kedro --help' for the options.\n";

struct RunSettings {
    bool dryRun = false;               // every check, then stop before anything is created
    bool questionShowsUsage = true;    // a "?" in the first path asks for the usage text
    std::string outputPath{};          // the new file goes here, and the inputs stay as they are
    AnswerAhead answer = AnswerAhead::None;  // --yes or --no: the question's answer, given ahead
    ImageSession* image = nullptr;     // the disk image whose files the platform serves, if any
};

// The status of a run that a caught signal stopped: the signal's number, negated. main()
// then ends the process as the signal would have.
constexpr int stoppedStatus(int signalNumber) { return -signalNumber; }
constexpr int signalThatStopped(int status) { return status < 0 ? -status : 0; }

// `arguments` are the paths of the command line, counted as the usage text counts them.
// Gives 0 when the exchange is made; a dry run gives 0 when a run would go ahead without
// asking, 2 when it would ask first; 1 is every refusal and failure; stoppedStatus() when a
// caught signal ended the run before anything was created.
int runExchange(Platform& platform, Console& console, const std::vector<std::string>& arguments,
                const RunSettings& settings = {});

// The backup put back in the server file's place; `arguments` hold the server path, if any.
int runRestore(Platform& platform, Console& console, const std::vector<std::string>& arguments,
               ImageSession* image = nullptr);

// A disk image gets ready for every path a command touches, or refuses: 0 with its lines
// printed, or 1 with its refusal printed. Without an image, 0 and nothing said.
int imageReadyFor(ImageSession* image, Console& console, const std::vector<std::string>& paths);

// The words of the platform's own findings, for a run over `image`'s files.
std::function<std::string()> imageWordsFor(ImageSession* image);

}  // namespace kedro

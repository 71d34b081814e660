// The README's examples of a command and its output, each run in a fresh folder against
// the pair the README names for it, so that the text cannot drift from the program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/disk_images.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

struct Step {
    std::string command;  // after "$ "
    std::string output;   // as shown: without the bell and the carriage return
};

struct Example {
    std::size_t line;           // where its block begins
    std::string pairArguments;  // of the kedro-samples call named last before it
    std::vector<Step> steps;
};

// Every fenced block whose first line is a command, with the pair named before it.
std::vector<Example> examplesOf(const std::string& readmePath) {
    std::ifstream in(readmePath);
    std::vector<Example> examples;
    std::string pair;
    std::string text;
    bool inBlock = false;
    Example* current = nullptr;
    for (std::size_t number = 1; std::getline(in, text); ++number) {
        const std::string fence = "```";
        if (text.rfind(fence, 0) == 0) {
            inBlock = !inBlock;
            current = nullptr;
            if (inBlock) examples.push_back(Example{number + 1, pair, {}});
            continue;
        }
        if (inBlock) {
            if (text.rfind("$ ", 0) == 0) {
                examples.back().steps.push_back(Step{text.substr(2), ""});
                current = &examples.back();
            } else if (current != nullptr) {
                current->steps.back().output += text + "\n";
            }
            continue;
        }
        const std::string maker = "`build/kedro-samples ";
        if (const std::size_t at = text.find(maker); at != std::string::npos) {
            const std::size_t from = at + maker.size();
            pair = text.substr(from, text.find('`', from) - from);
        }
    }
    std::erase_if(examples, [](const Example& example) { return example.steps.empty(); });
    return examples;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

std::string withoutBellAndCarriageReturn(std::string text) {
    std::erase_if(text, [](char c) { return c == '\a' || c == '\r'; });
    return text;
}

TEST(Readme, EveryExampleOfACommandPrintsWhatItShows) {
    const std::vector<Example> examples = examplesOf(KEDRO_README);
    ASSERT_GE(examples.size(), 11u) << "the README's examples were not found";
    const std::string programs = std::filesystem::path(KEDRO_BINARY).parent_path().string();
    for (const Example& example : examples) {
        SCOPED_TRACE("README.md:" + std::to_string(example.line) + ", pair: " + example.pairArguments);
        ASSERT_FALSE(example.pairArguments.empty()) << "no pair is named before the example";
        TempFolder folder;
        ASSERT_EQ(runProcess(KEDRO_SAMPLES_BINARY, words(example.pairArguments), folder.path).status, 0);
        // A disk image example: the pair's server file in the first partition of a hard disk.
        if (example.steps[0].command.find(" vm.img") != std::string::npos) {
            if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
            const DiskImage image = makeHardDisk(folder / "vm.img");
            putFile(image, image.volumes[0], "C:\\VXSERVER\\SERVER.EXE", readBytes(folder / "SERVER.EXE"));
        }
        for (const Step& step : example.steps) {
            SCOPED_TRACE(step.command);
            const ProcessResult result =
                runProcess("/bin/sh", {"-c", "PATH='" + programs + "':$PATH; " + step.command}, folder.path);
            EXPECT_EQ(withoutBellAndCarriageReturn(result.output), step.output);
        }
    }
}

}  // namespace
}  // namespace kedro::testing

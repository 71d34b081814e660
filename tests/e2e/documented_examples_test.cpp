// The documents' examples of a command and its output (the README's and doc/usage.md's),
// each run in a fresh folder against the pair the document names for it, so that the text
// cannot drift from the program; and the manual's examples, command lines without their
// output, each run as the manual means it and required to succeed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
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
std::vector<Example> examplesOf(const std::string& documentPath) {
    std::ifstream in(documentPath);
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

bool inAnImage(const std::string& command) { return command.find(" vm.img") != std::string::npos; }

// The folder of an example: the pair, and for a disk image example the pair's server file in
// the first partition of a hard disk. False where the image cannot be made here.
bool prepare(const TempFolder& folder, const std::string& pairArguments, bool image) {
    EXPECT_EQ(runProcess(KEDRO_SAMPLES_BINARY, words(pairArguments), folder.path).status, 0);
    if (!image) return true;
    if (!toolsForImagesInstalled()) return false;
    const DiskImage disk = makeHardDisk(folder / "vm.img");
    putFile(disk, disk.volumes[0], "C:\\VXSERVER\\SERVER.EXE", readBytes(folder / "SERVER.EXE"));
    return true;
}

// A command line as a user types it, with the build's programs first on the PATH.
ProcessResult typed(const TempFolder& folder, const std::string& command) {
    const std::string programs = std::filesystem::path(KEDRO_BINARY).parent_path().string();
    return runProcess("/bin/sh", {"-c", "PATH='" + programs + "':$PATH; " + command}, folder.path);
}

// Runs each example and compares what it prints; returns how many ran on a host folder and
// how many in an image.
std::pair<int, int> checkExamples(const std::string& document, const std::vector<Example>& examples) {
    int host = 0;
    int image = 0;
    for (const Example& example : examples) {
        SCOPED_TRACE(document + ":" + std::to_string(example.line) + ", pair: " + example.pairArguments);
        EXPECT_FALSE(example.pairArguments.empty()) << "no pair is named before the example";
        if (example.pairArguments.empty()) continue;
        TempFolder folder;
        const bool inImage = inAnImage(example.steps[0].command);
        if (!prepare(folder, example.pairArguments, inImage)) {
            std::cout << "skipped " << document << ":" << example.line << ": mtools, dosfstools and fdisk are needed\n";
            continue;
        }
        (inImage ? image : host) += 1;
        for (const Step& step : example.steps) {
            SCOPED_TRACE(step.command);
            EXPECT_EQ(withoutBellAndCarriageReturn(typed(folder, step.command).output), step.output);
        }
    }
    return {host, image};
}

TEST(DocumentedExamples, TheReadmesExamplesPrintWhatTheyShow) {
    const std::vector<Example> examples = examplesOf(KEDRO_README);
    ASSERT_GE(examples.size(), 2u) << "the README's examples were not found";
    const bool hostExample = std::any_of(examples.begin(), examples.end(),
                                         [](const Example& e) { return !inAnImage(e.steps[0].command); });
    EXPECT_TRUE(hostExample) << "the README's worked example in a host folder was not found";
    const auto [host, image] = checkExamples("README.md", examples);
    EXPECT_GE(host, 1);
    if (toolsForImagesInstalled()) {
        EXPECT_GE(image, 1) << "the README's worked example in a disk image was not found";
    }
}

TEST(DocumentedExamples, TheUsageGuidesExamplesPrintWhatTheyShow) {
    const std::vector<Example> examples = examplesOf(KEDRO_SOURCE_DIR "/doc/usage.md");
    ASSERT_GE(examples.size(), 10u) << "doc/usage.md's examples were not found";
    checkExamples("doc/usage.md", examples);
}

// The manual's example lines (.Dl in its EXAMPLES section) as a shell takes them: mdoc's
// escapes undone.
std::vector<std::string> manualExamples(const std::string& manualPath) {
    std::ifstream in(manualPath);
    std::vector<std::string> commands;
    bool inExamples = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".Sh ", 0) == 0) inExamples = line == ".Sh EXAMPLES";
        if (!inExamples || line.rfind(".Dl ", 0) != 0) continue;
        std::string command;
        for (std::size_t i = 4; i < line.size(); ++i) {
            if (line[i] == '\\' && i + 1 < line.size()) {
                const char escaped = line[++i];
                if (escaped == '-') command += '-';
                else if (escaped == 'e') command += '\\';
                else if (escaped != '&') command += std::string("\\") + escaped;
                continue;
            }
            command += line[i];
        }
        commands.push_back(command);
    }
    return commands;
}

TEST(DocumentedExamples, TheManualsExamplesEachSucceedAsTheyAreMeant) {
    const std::vector<std::string> commands = manualExamples(KEDRO_SOURCE_DIR "/doc/kedro.1");
    ASSERT_GE(commands.size(), 7u) << "the manual's examples were not found";
    EXPECT_EQ(commands[0], "kedro LOADER.EXE SERVER.EXE");
    EXPECT_NE(std::find(commands.begin(), commands.end(), "kedro --image vm.img LOADER.EXE 'C:\\VXSERVER\\SERVER.EXE'"),
              commands.end())
        << "the escapes were not undone";
    for (const std::string& command : commands) {
        SCOPED_TRACE(command);
        TempFolder folder;
        // The manual's pair: the sample maker's own, whose exchange asks nothing.
        if (!prepare(folder, "LOADER.EXE SERVER.EXE", inAnImage(command))) continue;
        // A restore undoes an exchange: its folder has had one.
        if (command.find("--restore") != std::string::npos) {
            ASSERT_EQ(typed(folder, "kedro LOADER.EXE SERVER.EXE").status, 0);
        }
        const ProcessResult result = typed(folder, command);
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output.find("ERROR"), std::string::npos) << result.output;
    }
}

}  // namespace
}  // namespace kedro::testing

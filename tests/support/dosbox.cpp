/*
 * Drives a DOSBox process from a generated settings file and turns a DOS listing back into file
 * names. The two imgmount builders only make text, to be passed among the commands of runDosbox,
 * which places them after the mount of H: and before the closing exit.
 */
#include "support/dosbox.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kedro::testing {

// `command -v` is built into the shell, so it goes through sh; status 0 means the name was found
// on the PATH.
bool dosboxInstalled() { return runProcess("/bin/sh", {"-c", "command -v dosbox"}, "/").status == 0; }

std::string imgmountFloppy(char drive, const std::string& image) {
    return std::string("imgmount ") + drive + " \"" + image + "\" -t floppy";
}

std::string imgmountHardDisk(char drive, const std::string& image, const DiskGeometry& geometry) {
    // The order is bytes per sector, sectors, heads, cylinders: 63 sectors, 16 heads and 20
    // cylinders give "-size 512,63,16,20".
    return std::string("imgmount ") + drive + " \"" + image + "\" -size 512," + std::to_string(geometry.sectorsPerTrack) + "," +
           std::to_string(geometry.heads) + "," + std::to_string(geometry.cylinders);
}

ProcessResult runDosbox(const TempFolder& folder, const std::string& hostFolder, const std::vector<std::string>& commands) {
    const std::string home = folder / "dosbox-home";
    std::filesystem::create_directories(home);
    const std::string settings = home + "/dosbox.conf";
    {
        // No sound device, no MIDI, the fastest CPU: nothing to wait for but the commands.
        std::ofstream out(settings);
        out << "[sdl]\nfullscreen=false\noutput=surface\n"
               "[cpu]\ncore=normal\ncycles=max\n"
               "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[midi]\nmpu401=none\n"
               "[autoexec]\nmount H \""
            << hostFolder << "\"\n";
        for (const std::string& command : commands) out << command << "\n";
        // Without this DOSBox would stay at its prompt until the timeout kills it. The stream
        // closes with this block, so the settings are complete before DOSBox starts.
        out << "exit\n";
    }
    ProcessOptions options;
    options.errorsInOutput = true;
    options.environment = {"HOME=" + home, "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
    // A guard against a DOSBox that never ends, far beyond the second or two it takes.
    return runProcess("/usr/bin/env", {"timeout", "-s", "KILL", "60", "dosbox", "-conf", settings, "-noconsole"}, home, "",
                      options);
}

std::vector<std::string> filesListed(const std::string& listing) {
    // "SERVER   EXE            12,345 19-12-2026  0:50": the name in 8 columns, the extension in 3.
    std::vector<std::string> files;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // The length is tested first, so the fixed columns below exist. Entries "." and ".." start
        // with a dot.
        if (line.size() < 13 || line[0] == ' ' || line[0] == '.' || line[8] != ' ' || line.find("<DIR>") != std::string::npos) continue;
        if (line.rfind("Directory of", 0) == 0) continue;
        const auto trimmed = [](std::string text) { return text.substr(0, text.find(' ')); };
        // Three blanks trim to an empty extension, and the name then gets no dot.
        const std::string extension = trimmed(line.substr(9, 3));
        files.push_back(trimmed(line.substr(0, 8)) + (extension.empty() ? "" : "." + extension));
    }
    return files;
}

}  // namespace kedro::testing

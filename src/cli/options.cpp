#include "cli/options.h"

#include "cli/run_sequence.h"
#include "cli/swap_job.h"
#include "cli/inspection.h"
#ifndef _WIN32
#include "platform/disk_image_platform.h"
#endif

namespace kedro {

std::string optionsText() {
    return "  OPTIONS (first argument only):\n"
           "          --help, -h        this text\n"
           "          --version         the program's version\n"
           "          --info FILE...    what the records of each file hold; nothing is changed\n"
           "          --check [loaderFilePath [serverFilePath]]\n"
           "                            every check of an exchange, and nothing written\n"
           "          --output NEWFILE [loaderFilePath [serverFilePath]]\n"
           "                            the new Server file written to NEWFILE; the inputs stay\n"
           "          --restore [serverFilePath]\n"
           "                            the backup (.OLD) put back; the replaced file becomes it\n"
           "          --image IMAGE [option] [paths]\n"
           "                            paths with a drive letter (C:\\...) name files in the disk image\n"
           "          --                the arguments that follow are paths\n\n";
}

namespace {

// `--image IMAGE` and then a command line as without it, over the files of the image.
int runOnDiskImage(Platform& platform, const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].empty() || arguments[0].rfind("--", 0) == 0) {
        platform.writeText(bannerText() + "\a\n  ERROR: --image needs the path of the disk image\n\n");
        return 1;
    }
#ifdef _WIN32
    platform.writeText(bannerText() + "\a\n  ERROR: --image needs GNU mtools, which is not available on Windows.\n\n");
    return 1;
#else
    MtoolsRunner mtools;
    DiskImagePlatform image(platform, arguments[0], mtools);
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (!rest.empty() && rest[0] == "--image") {
        platform.writeText(bannerText() + "\a\n  ERROR: --image is given once\n\n");
        return 1;
    }
    return runCommandLine(image, rest);
#endif
}

}  // namespace

int runCommandLine(Platform& platform, const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments[0].find('?') != std::string::npos) return runExchange(platform, arguments);
    const std::string& first = arguments[0];
    const std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    if (first == "--help" || first == "-h") {
        platform.writeText(bannerText() + usageText(kDefaultLoaderPath, kDefaultServerPath) + optionsText());
        return 0;
    }
    if (first == "--version") {
        platform.writeText(std::string(kProgramName) + " " + kProgramVersion + "\n");
        return 0;
    }
    if (first == "--info") return inspectFiles(platform, rest);
    if (first == "--check") return runExchange(platform, rest, RunSettings{.dryRun = true});
    if (first == "--restore") return runRestore(platform, rest);
    if (first == "--image") return runOnDiskImage(platform, rest);
    if (first == "--output") {
        if (rest.empty() || rest[0].empty()) {
            platform.writeText(bannerText() + "\a\n  ERROR: --output needs the path of the new file\n\n");
            return 1;
        }
        return runExchange(platform, {rest.begin() + 1, rest.end()}, RunSettings{.outputPath = rest[0]});
    }
    if (first == "--") return runExchange(platform, rest, RunSettings{.questionShowsUsage = false});
    if (first.rfind("--", 0) == 0) {
        platform.writeText(bannerText() + "\a\n  ERROR: Unknown option " + first + "\n" +
                           usageText(kDefaultLoaderPath, kDefaultServerPath));
        return 1;
    }
    return runExchange(platform, arguments);
}

}  // namespace kedro

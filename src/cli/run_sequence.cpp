#include "cli/run_sequence.h"

#include "run/swap_job.h"
#include "checks/confirmation.h"
#include "checks/file_validation.h"
#include "checks/version_check.h"
#include "swap/install.h"
#include "swap/link_chain.h"
#include "swap/restore.h"
#include "swap/target_file.h"

namespace kedro {

namespace {

// What is open is closed: the target first, then the server file and the loader file.
void closeOpenFiles(Run& run) {
    run.closeIfOpen(run.job.targetHandle);
    run.closeIfOpen(run.job.serverHandle);
    run.closeIfOpen(run.job.loaderHandle);
}

// The one way a run ends on failure, once its message is printed.
int failureExit(Run& run) {
    closeOpenFiles(run);
    return 1;
}

bool pathFits(Run& run, const std::string& path) {
    if (path.size() <= run.platform.longestPath()) return true;
    run.print("\a\n  ERROR: Path " + path + " is too long!\n\n");
    return false;
}

}  // namespace

std::string bannerText() {
    return std::string("\n\r") + kProgramName + " v" + kProgramVersion + " -- Varnock 386 Loader Exchange Utility\n";
}

std::string usageText(const std::string& loaderPath, const std::string& serverPath) {
    return "\n  USAGE:  KEDRO [loaderFilePath [serverFilePath]]\n\n          Default loaderFilePath = " + loaderPath +
           "\n          Default serverFilePath = " + serverPath + "\n\n";
}

bool platformReadyFor(Platform& platform, Console& console, const std::vector<std::string>& paths) {
    // A platform that serves the paths from elsewhere (a disk image) gets ready, or refuses.
    const Platform::Preparation ready = platform.prepareFor(paths);
    console.writeText(ready.text);
    return ready.ready;
}

int runExchange(Platform& platform, Console& console, const std::vector<std::string>& arguments,
                const RunSettings& settings) {
    Run run{platform, console, SwapJob{}};
    SwapJob& job = run.job;
    run.print(bannerText());

    if (!arguments.empty()) {
        if (settings.questionShowsUsage && arguments[0].find('?') != std::string::npos) {
            run.print(usageText(job.loaderPath, job.serverPath));
            return 1;
        }
        // Never a default path in place of one given: a third path is refused, not dropped.
        if (arguments.size() > 2) {
            run.print("\a\n  ERROR: Too many arguments: give at most a loaderFilePath and a serverFilePath.\n" +
                      usageText(job.loaderPath, job.serverPath) + kOptionsHint);
            return 1;
        }
        if (!pathFits(run, arguments[0])) return 1;
        job.loaderPath = platform.commandLinePath(arguments[0]);
    }
    if (!settings.outputPath.empty()) {
        if (!pathFits(run, settings.outputPath)) return 1;
        job.outputPath = platform.commandLinePath(settings.outputPath);
    }
    if (arguments.size() == 2) {
        if (!pathFits(run, arguments[1])) return 1;
        job.serverPath = platform.commandLinePath(arguments[1]);
    }

    if (!platformReadyFor(platform, console, {job.loaderPath, job.serverPath})) return 1;

    job.loaderHandle = platform.openRead(job.loaderPath);
    if (job.loaderHandle == kNoHandle) {
        run.print("\a\n  Error opening file " + job.loaderPath + " : " + platform.errorText() + "\n\n");
        return 1;
    }
    job.serverHandle = platform.openRead(job.serverPath);
    if (job.serverHandle == kNoHandle) {
        run.print("\a\n  Error opening file " + job.serverPath + " : " + platform.errorText() + "\n\n");
        return failureExit(run);
    }

    job.serverFile = platform.fileNamedBy(job.serverPath);

    // One exchange at a time in a folder: a second run there, or another server of the
    // folder, would share the target's name. The folder is the one that holds the file,
    // whatever name leads to it, and the server file must still be the one opened. A dry
    // run takes the lock too, to tell whether the run would get it.
    const std::string& newFilePath = job.outputPath.empty() ? job.serverPath : job.outputPath;
    const bool busy = platform.lockFolderOf(job.outputPath.empty() ? job.serverFile : job.outputPath) == FolderLock::Busy ||
                      platform.isSameFile(job.serverHandle, job.serverFile) == 0;
    if (busy) {
        run.print("\a\n  ERROR: Another exchange is running in the folder of " + newFilePath + "!\n\n");
        return failureExit(run);
    }

    if (validateFiles(run) == StageResult::Failed) return failureExit(run);
    const StageResult version = checkVersion(run);
    if (version == StageResult::Failed) return failureExit(run);
    // A new file elsewhere is refused before the question, so that no answer is given in vain.
    const bool newFileElsewhere = !job.outputPath.empty();
    if (newFileElsewhere && checkTargetFile(run) == StageResult::Failed) return failureExit(run);
    if (version == StageResult::AskFirst) {
        // A dry run tells what a run would ask, and asks nothing.
        if (settings.dryRun) {
            run.print(sameOrNewerWarning(job));
        } else if (askToContinue(run, settings.answer) == StageResult::Failed) {
            return failureExit(run);
        }
    }
    if (!newFileElsewhere && checkTargetFile(run) == StageResult::Failed) return failureExit(run);
    if (settings.dryRun) {
        // A server file that is itself a backup keeps its name: the run would end at the
        // last rename, with the new file left under the target's name.
        if (job.outputPath.empty() && isItselfABackup(platform, job.serverFile)) {
            run.print("\a\n\n  Error renaming file " + job.targetPath + " to " + job.serverPath + "\n");
            return failureExit(run);
        }
        run.print("  The exchange can go ahead.\n");
        closeOpenFiles(run);
        return version == StageResult::AskFirst ? 2 : 0;
    }
    if (buildTargetFile(run) == StageResult::Failed) return failureExit(run);
    if (relocateLinkChain(run) == StageResult::Failed) return failureExit(run);
    const StageResult installed = job.outputPath.empty() ? installServerFile(run) : installOutputFile(run);
    return installed == StageResult::GoOn ? 0 : failureExit(run);
}

int runRestore(Platform& platform, Console& console, const std::vector<std::string>& arguments) {
    Run run{platform, console, SwapJob{}};
    run.print(bannerText());
    if (arguments.size() > 1) {
        run.print(std::string("\a\n  ERROR: --restore takes one serverFilePath at most\n\n") + kOptionsHint);
        return 1;
    }
    if (!arguments.empty()) {
        if (!pathFits(run, arguments[0])) return 1;
        run.job.serverPath = platform.commandLinePath(arguments[0]);
    }
    if (!platformReadyFor(platform, console, {run.job.serverPath})) return 1;
    return restoreServerFile(run);
}

}  // namespace kedro

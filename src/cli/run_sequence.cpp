#include "cli/run_sequence.h"

#include "cli/image_words.h"
#include "run/swap_job.h"
#include "checks/confirmation.h"
#include "checks/file_validation.h"
#include "checks/shown_path.h"
#include "checks/version_check.h"
#include "swap/file_names.h"
#include "swap/install.h"
#include "swap/chain_check.h"
#include "swap/link_chain.h"
#include "swap/own_names.h"
#include "swap/restore.h"
#include "swap/restore_leftover.h"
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

// A caught signal ends the run between its stages, before anything is created; nothing
// more is said.
bool stopped(const Run& run) { return run.console.caughtSignal() != 0; }

int stoppedExit(Run& run) {
    closeOpenFiles(run);
    return stoppedStatus(run.console.caughtSignal());
}

StageResult pathFits(Run& run, const std::string& path) {
    if (path.size() <= run.platform.longestPath()) return StageResult::GoOn;
    run.print("\a\n  ERROR: Path " + shownPath(path) + " is too long!\n\n");
    return StageResult::Failed;
}

// A platform that serves the paths from elsewhere (a disk image) gets ready for every path
// the run touches, or refuses: the server path first (its drive is the one the disk
// image's line names), then the loader, the new file elsewhere and the backup.
StageResult platformReadyFor(Run& run, ImageSession* image, bool readsLoader) {
    const SwapJob& job = run.job;
    std::vector<std::string> paths = {job.serverPath};
    if (readsLoader) paths.push_back(job.loaderPath);
    if (!job.outputPath.empty()) paths.push_back(job.outputPath);
    const std::string backup = backupPathFor(run.platform, job.serverPath);
    if (!backup.empty()) paths.push_back(backup);
    return imageReadyFor(image, run.console, paths) == 0 ? StageResult::GoOn : StageResult::Failed;
}

// The paths from the command line, or the defaults; the usage text for a "?".
StageResult takePaths(Run& run, const std::vector<std::string>& arguments, const RunSettings& settings) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (!arguments.empty()) {
        if (settings.questionShowsUsage && arguments[0].find('?') != std::string::npos) {
            run.print(usageText(job.loaderPath, job.serverPath));
            return StageResult::Failed;
        }
        // Never a default path in place of one given: a third path is refused, not dropped.
        if (arguments.size() > 2) {
            run.print("\a\n  ERROR: Too many arguments: give at most a loaderFilePath and a serverFilePath.\n" +
                      usageText(job.loaderPath, job.serverPath) + kOptionsHint);
            return StageResult::Failed;
        }
        if (pathFits(run, arguments[0]) == StageResult::Failed) return StageResult::Failed;
        job.loaderPath = platform.commandLinePath(arguments[0]);
    }
    if (!settings.outputPath.empty()) {
        if (pathFits(run, settings.outputPath) == StageResult::Failed) return StageResult::Failed;
        job.outputPath = platform.commandLinePath(settings.outputPath);
    }
    if (arguments.size() == 2) {
        if (pathFits(run, arguments[1]) == StageResult::Failed) return StageResult::Failed;
        job.serverPath = platform.commandLinePath(arguments[1]);
    }
    return platformReadyFor(run, settings.image, true);
}

// Both inputs open for reading, the loader file first; the file the server path names.
StageResult openInputs(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    job.loaderHandle = platform.openRead(job.loaderPath);
    if (job.loaderHandle == kNoHandle) {
        run.print("\a\n  Error opening file " + shownPath(job.loaderPath) + " : " + platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    job.serverHandle = platform.openRead(job.serverPath);
    if (job.serverHandle == kNoHandle) {
        run.print("\a\n  Error opening file " + shownPath(job.serverPath) + " : " + platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    job.serverFile = platform.fileNamedBy(job.serverPath);
    return StageResult::GoOn;
}

// No input and no new file under a name the run keeps for its own work, in the folder
// where it works: refused before anything is touched.
StageResult refuseOwnNames(Run& run) {
    const SwapJob& job = run.job;
    const std::string& working = job.outputPath.empty() ? job.serverFile : job.outputPath;
    if (refuseOwnName(run, job.loaderPath, working, job.loaderHandle) == StageResult::Failed ||
        refuseOwnName(run, job.serverPath, working, job.serverHandle, true) == StageResult::Failed ||
        refuseOwnName(run, job.serverFile, working, job.serverHandle, true) == StageResult::Failed) {
        return StageResult::Failed;
    }
    if (!job.outputPath.empty()) return refuseOwnName(run, job.outputPath, job.outputPath, kNoHandle);
    return StageResult::GoOn;
}

// One exchange at a time in a folder: a second run there, or another server of the folder,
// would share the target's name. The folder is the one that holds the file, whatever name
// leads to it, and the server file must still be the one opened. A dry run tries the lock
// too, to tell whether the run would get it, and makes no lock file.
StageResult lockTheFolder(Run& run, bool dryRun) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    const bool elsewhere = !job.outputPath.empty();
    const std::string& shown = elsewhere ? job.outputPath : job.serverPath;
    FolderLockRefusal lock = lockTheFolderOf(platform, elsewhere ? job.outputPath : job.serverFile, shown, dryRun);
    bool stillNamed = true;
    if (lock.locked && platform.sameFile(job.serverHandle, job.serverFile, stillNamed) == 0 && !stillNamed) {
        lock = {false, "\a\n  ERROR: Another exchange is running in the folder of " + shownPath(shown) + "!\n\n"};
    }
    if (!lock.locked) {
        run.print(lock.message);
        return StageResult::Failed;
    }
    // What an unfinished restore left beside the server file is settled before anything else.
    return elsewhere ? StageResult::GoOn : settleRestoreLeftover(run, job.serverFile, dryRun);
}

// The checks of both files and of the names the run will use, and the question where the
// server file holds the same or a newer loader: GoOn, Failed, Stopped while the question
// waited, or, for a dry run that would ask, AskFirst.
StageResult checkAndAsk(Run& run, const RunSettings& settings, bool& alreadyInstalled) {
    SwapJob& job = run.job;
    if (validateFiles(run) == StageResult::Failed) return StageResult::Failed;
    const StageResult version = checkVersion(run);
    if (version == StageResult::Failed) return StageResult::Failed;
    // A chain the new file could not carry is refused before the question and before any
    // write; the same exchange again, in place, is found there too and changes nothing.
    const bool inPlace = job.outputPath.empty();
    if (checkLinkChain(run, inPlace ? &alreadyInstalled : nullptr) == StageResult::Failed) return StageResult::Failed;
    if (alreadyInstalled) return StageResult::GoOn;
    // A new file elsewhere is refused before the question, so that no answer is given in vain.
    const bool newFileElsewhere = !job.outputPath.empty();
    if (newFileElsewhere && checkTargetFile(run) == StageResult::Failed) return StageResult::Failed;
    if (version == StageResult::AskFirst) {
        // A dry run tells what a run would ask, and asks nothing.
        if (settings.dryRun) {
            run.print(sameOrNewerWarning(job));
        } else if (const StageResult answer = askToContinue(run, settings.answer); answer != StageResult::GoOn) {
            return answer;
        }
    }
    if (!newFileElsewhere && checkTargetFile(run) == StageResult::Failed) return StageResult::Failed;
    return settings.dryRun ? version : StageResult::GoOn;
}

// What a dry run tells after every check: 0 when a run would go ahead, 2 when it would ask
// first, 1 when it would fail at the end.
int dryRunStatus(Run& run, StageResult checked) {
    SwapJob& job = run.job;
    // A server file that is itself a backup keeps its name: the run would end at the last
    // rename, with the new file left under the target's name.
    if (job.outputPath.empty() && isItselfABackup(run.platform, job.serverFile)) {
        run.print("\a\n\n  Error renaming file " + shownPath(job.targetPath) + " to " + shownPath(job.serverPath) + "\n");
        return failureExit(run);
    }
    run.print("  The exchange can go ahead.\n");
    closeOpenFiles(run);
    return checked == StageResult::AskFirst ? 2 : 0;
}

}  // namespace

std::string bannerText() {
    return std::string("\n\r") + kProgramName + " v" + kProgramVersion + " -- Varnock 386 Loader Exchange Utility\n";
}

std::string usageText(const std::string& loaderPath, const std::string& serverPath) {
    return "\n  USAGE:  KEDRO [loaderFilePath [serverFilePath]]\n\n          Default loaderFilePath = " + loaderPath +
           "\n          Default serverFilePath = " + serverPath + "\n\n";
}

int imageReadyFor(ImageSession* image, Console& console, const std::vector<std::string>& paths) {
    if (!image) return 0;
    ImageReports said;
    const int error = image->prepare(paths, said);
    console.writeText(wordsOf(said));
    return error == 0 ? 0 : 1;
}

std::function<std::string()> imageWordsFor(ImageSession* image) {
    if (!image) return {};
    return [image] { return wordsOf(image->takeReport()); };
}

int runExchange(Platform& platform, Console& console, const std::vector<std::string>& arguments,
                const RunSettings& settings) {
    Run run{platform, console, SwapJob{}, {}, imageWordsFor(settings.image)};
    run.print(bannerText());
    if (takePaths(run, arguments, settings) == StageResult::Failed) return 1;
    if (stopped(run)) return stoppedExit(run);
    if (openInputs(run) == StageResult::Failed || refuseOwnNames(run) == StageResult::Failed ||
        lockTheFolder(run, settings.dryRun) == StageResult::Failed) {
        return failureExit(run);
    }
    if (stopped(run)) return stoppedExit(run);
    bool alreadyInstalled = false;
    const StageResult checked = checkAndAsk(run, settings, alreadyInstalled);
    if (checked == StageResult::Failed) return failureExit(run);
    if (alreadyInstalled) {
        closeOpenFiles(run);
        run.print(alreadyInstalledText(run.job));
        return 0;
    }
    if (checked == StageResult::Stopped || stopped(run)) return stoppedExit(run);
    if (settings.dryRun) return dryRunStatus(run, checked);
    if (buildTargetFile(run) == StageResult::Failed) return failureExit(run);
    if (relocateLinkChain(run) == StageResult::Failed) return failureExit(run);
    const StageResult installed = run.job.outputPath.empty() ? installServerFile(run) : installOutputFile(run);
    return installed == StageResult::GoOn ? 0 : failureExit(run);
}

int runRestore(Platform& platform, Console& console, const std::vector<std::string>& arguments, ImageSession* image) {
    Run run{platform, console, SwapJob{}, {}, imageWordsFor(image)};
    run.print(bannerText());
    if (arguments.size() > 1) {
        run.print(std::string("\a\n  ERROR: --restore takes one serverFilePath at most\n\n") + kOptionsHint);
        return 1;
    }
    if (!arguments.empty()) {
        if (pathFits(run, arguments[0]) == StageResult::Failed) return 1;
        run.job.serverPath = platform.commandLinePath(arguments[0]);
    }
    if (platformReadyFor(run, image, false) == StageResult::Failed) return 1;
    if (stopped(run)) return stoppedExit(run);
    return restoreServerFile(run) == StageResult::GoOn ? 0 : 1;
}

}  // namespace kedro

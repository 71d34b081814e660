#include "swap/install.h"

#include <cerrno>

#include "platform/paths.h"
#include "swap/file_names.h"

namespace kedro {

namespace {

enum class Kept { AsSecondName, ByRename, Failed };

// A step that meets a file at the name it wants removes that file, an earlier backup, and
// is tried once more; for any other failure the earlier backup stays.
template <typename Step>
bool tryTwice(Platform& platform, const std::string& backupPath, Step step) {
    if (step() == 0) return true;
    if (platform.lastError() != EEXIST) return false;
    platform.remove(backupPath);
    return step() == 0;
}

// The old server file under the backup's name: as a second name of it where the file
// system has hard links, so that the server file never goes missing; else by a rename.
Kept keepOldServerFile(Run& run, const std::string& backupPath) {
    Platform& platform = run.platform;
    const std::string& serverPath = run.job.serverPath;
    if (tryTwice(platform, backupPath, [&] { return platform.link(serverPath, backupPath); })) return Kept::AsSecondName;
    if (!hardLinksRefused(platform.lastError())) return Kept::Failed;
    if (tryTwice(platform, backupPath, [&] { return platform.rename(serverPath, backupPath); })) return Kept::ByRename;
    return Kept::Failed;
}

// Nothing is renamed before the new file is on stable storage; then all three files close.
bool flushAndCloseAll(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (platform.flush(job.targetHandle) != 0) {
        run.print("\a\n\n  Error flushing target file " + job.targetPath + " : " + platform.errorText() + "\n");
        return false;
    }
    run.closeIfOpen(job.targetHandle);
    run.closeIfOpen(job.loaderHandle);
    run.closeIfOpen(job.serverHandle);
    return true;
}

// The new file gets the old one's attributes before it takes any name of its own.
bool keepAttributes(Run& run) {
    if (run.platform.copyAttributes(run.job.serverPath, run.job.targetPath) == 0) return true;
    run.print("\a\n\n  Error setting the attributes of target file " + run.job.targetPath + " : " +
              run.platform.errorText() + "\n");
    return false;
}

}  // namespace

void reportWithFolderFlushed(Run& run, const std::string& path, const std::string& success) {
    const bool folderFlushed = run.platform.flushDirectoryOf(path) == 0;
    const std::string flushFailure = folderFlushed ? std::string() : run.platform.errorText();
    run.print(success);
    if (!folderFlushed) run.print("  WARNING: Folder of " + path + " could not be flushed : " + flushFailure + "\n");
}

StageResult installServerFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (!flushAndCloseAll(run) || !keepAttributes(run)) return StageResult::Failed;

    const PathParts server = splitPath(platform.systemNameOf(job.serverPath));
    // With a second name for the old file, the new one takes the server's name in one
    // replacing step; otherwise the server's name is free, and a rename never replaces.
    Kept kept = Kept::ByRename;
    if (!keepsNoBackup(run.platform, job.serverPath)) {
        const std::string backupPath = backupPathFor(run.platform, job.serverPath);
        kept = keepOldServerFile(run, backupPath);
        if (kept == Kept::Failed) {
            run.print("\a\n\n  Error renaming Server file " + job.serverPath + " to " + backupPath + "\n");
            return StageResult::Failed;
        }
    }
    const int installed = kept == Kept::AsSecondName ? platform.replace(job.targetPath, job.serverPath)
                                                     : platform.rename(job.targetPath, job.serverPath);
    if (installed != 0) {
        run.print("\a\n\n  Error renaming file " + job.targetPath + " to " + job.serverPath + "\n");
        run.print("    The new Server file name is " + job.targetPath + ". Rename to " + server.baseName +
                  ".EXE to execute.\n\n");
        return StageResult::Failed;
    }
    const PathParts loader = splitPath(job.loaderPath);
    reportWithFolderFlushed(run, job.serverPath,
                      "\n\n  The new Loader file " + loader.baseName + loader.extension +
                          " has been successfully installed.\n  The original Server file has been renamed to " +
                          server.baseName + ".OLD.\n\n");
    return StageResult::GoOn;
}

StageResult installOutputFile(Run& run) {
    SwapJob& job = run.job;
    if (!flushAndCloseAll(run) || !keepAttributes(run)) return StageResult::Failed;
    // Never replacing: a file that came to the output's name since the check stays.
    if (run.platform.rename(job.targetPath, job.outputPath) != 0) {
        run.print("\a\n\n  Error renaming file " + job.targetPath + " to " + job.outputPath + "\n");
        run.print("    The new Server file name is " + job.targetPath + ".\n\n");
        return StageResult::Failed;
    }
    reportWithFolderFlushed(run, job.outputPath, "\n\n  The new Server file " + job.outputPath + " has been written.\n\n");
    return StageResult::GoOn;
}

}  // namespace kedro

#include "swap/install.h"

#include <algorithm>
#include <array>

#include "checks/shown_path.h"
#include "platform/paths.h"
#include "swap/file_names.h"

namespace kedro {

namespace {

// How the old server file came to be under the backup's name. A second name or a copy
// leaves it under the server's name too, so the new file replaces it in one step; a
// rename leaves the server's name free.
enum class Kept { AsSecondName, AsCopy, ByRename, Failed };

// Whether the new file holds what the server file holds, byte for byte: this loader is
// installed already.
bool newFileIsTheServerFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    const std::int32_t length = platform.length(job.targetHandle);
    if (length < 0 || length != platform.length(job.serverHandle)) return false;
    if (platform.seek(job.targetHandle, 0) < 0 || platform.seek(job.serverHandle, 0) < 0) return false;
    std::array<std::uint8_t, sizeof(WorkBuffer)> serverBytes{};
    const auto chunk = static_cast<std::int32_t>(run.workBuffer.size());
    for (;;) {
        const std::int32_t got = platform.read(job.targetHandle, run.workBuffer.data(), chunk);
        if (got < 0 || platform.read(job.serverHandle, serverBytes.data(), got) != got) return false;
        if (got == 0) return true;
        if (!std::equal(serverBytes.begin(), serverBytes.begin() + got, run.workBuffer.begin())) return false;
    }
}

// A run that would change nothing changes nothing: the new file goes, and nothing is renamed.
void leaveAsInstalled(Run& run) {
    SwapJob& job = run.job;
    run.closeIfOpen(job.targetHandle);
    run.closeIfOpen(job.loaderHandle);
    run.closeIfOpen(job.serverHandle);
    run.platform.remove(job.targetPath);
    run.print(alreadyInstalledText(job));
}

bool attributesFailed(Run& run, const std::string& path) {
    run.print("\a\n\n  Error setting the attributes of target file " + shownPath(path) + " : " + run.platform.errorText() + "\n");
    return false;
}

// The new file, complete, gets the old one's owner, attributes and rights, in that order
// (a write or a change of owner after the rights would clear their set-id bits), then goes
// to stable storage; nothing is renamed before. Then all three files close, and the
// attributes the system keeps beside the rights follow.
bool finishNewFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (platform.copyPermissions(job.serverHandle, job.targetHandle) != 0) return attributesFailed(run, job.targetPath);
    if (platform.flush(job.targetHandle) != 0) {
        const std::string own = run.platformSays();
        run.print(own.empty() ? "\a\n\n  Error flushing target file " + shownPath(job.targetPath) + " : " + platform.errorText() + "\n"
                              : own);
        return false;
    }
    run.closeIfOpen(job.targetHandle);
    run.closeIfOpen(job.loaderHandle);
    run.closeIfOpen(job.serverHandle);
    if (platform.copyAttributes(job.serverFile, job.targetPath) != 0) return attributesFailed(run, job.targetPath);
    return true;
}

// The old file copied to the backup copy's name and, complete and durable, renamed to the
// backup's name, never replacing: a stop leaves no short backup. The copy is the old
// file's in owner, attributes and rights.
bool copyOldServerFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (!removeLeftover(platform, job.backupCopyPath)) return false;
    const Handle from = platform.openRead(job.serverFile);
    if (from == kNoHandle) return false;
    const Handle to = platform.create(job.backupCopyPath);
    bool copied = to != kNoHandle;
    const auto chunk = static_cast<std::int32_t>(run.workBuffer.size());
    while (copied) {
        const std::int32_t got = platform.read(from, run.workBuffer.data(), chunk);
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        copied = platform.write(to, run.workBuffer.data(), got) == got;
    }
    copied = copied && platform.writeOut(to) == 0 && platform.copyPermissions(from, to) == 0 && platform.flush(to) == 0;
    // Flushed, the copy is whole whatever its close says.
    if (to != kNoHandle) platform.close(to);
    platform.close(from);
    copied = copied && platform.copyAttributes(job.serverFile, job.backupCopyPath) == 0 &&
             platform.rename(job.backupCopyPath, job.backupPath) == 0;
    if (!copied && to != kNoHandle) platform.remove(job.backupCopyPath);  // ours, and perhaps not whole
    return copied;
}

// The old server file under the backup's name, after an earlier backup there has made
// way: as a second name where the file system has them, so that the server file never
// goes missing; as a copy where it has none but can replace a name in one step; else by
// a rename.
Kept keepOldServerFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (job.backupIsSecondName) return Kept::AsSecondName;
    if (!job.earlierBackupPath.empty() && platform.rename(job.backupPath, job.earlierBackupPath) != 0) {
        return Kept::Failed;
    }
    if (platform.link(job.serverFile, job.backupPath) == 0) return Kept::AsSecondName;
    if (!hardLinksRefused(platform.lastError())) return Kept::Failed;
    if (platform.replacesInOneStep(job.serverFile)) return copyOldServerFile(run) ? Kept::AsCopy : Kept::Failed;
    return platform.rename(job.serverFile, job.backupPath) == 0 ? Kept::ByRename : Kept::Failed;
}

std::string installedText(const Platform& platform, const SwapJob& job) {
    const PathParts loader = splitPath(job.loaderPath);
    const PathParts server = splitPath(platform.systemNameOf(job.serverFile));
    std::string text = "\n\n  The new Loader file " + shownPath(loader.baseName + loader.extension) +
                       " has been successfully installed.\n  The original Server file has been renamed to " +
                       shownPath(server.baseName) + ".OLD.\n";
    if (!job.earlierBackupPath.empty()) {
        const PathParts earlier = splitPath(job.earlierBackupPath);
        text += "  The earlier backup has been renamed to " + shownPath(earlier.baseName + earlier.extension) + ".\n";
    }
    return text + "\n";
}

}  // namespace

StageResult reportWithFolderFlushed(Run& run, const std::string& path, const std::string& success) {
    const bool folderFlushed = run.platform.flushDirectoryOf(path) == 0;
    const std::string flushFailure = folderFlushed ? std::string() : run.platform.errorText();
    if (run.platform.commitHeldChanges() != 0) {
        const std::string own = run.platformSays();
        run.print(own.empty() ? "\a\n  Error writing " + shownPath(path) + " : " + run.platform.errorText() + "\n" : own);
        return StageResult::Failed;
    }
    const std::string warning = run.platformSays();
    run.print(success);
    if (!folderFlushed) run.print("  WARNING: Folder of " + shownPath(path) + " could not be flushed : " + flushFailure + "\n");
    run.print(warning);
    return StageResult::GoOn;
}

std::string alreadyInstalledText(const SwapJob& job) {
    const PathParts loader = splitPath(job.loaderPath);
    return "\n\n  The Loader file " + shownPath(loader.baseName + loader.extension) + " is already installed in " +
           shownPath(job.serverPath) + "; nothing was changed.\n\n";
}

StageResult installServerFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (newFileIsTheServerFile(run)) {
        leaveAsInstalled(run);
        return StageResult::GoOn;
    }
    if (!finishNewFile(run)) return StageResult::Failed;

    Kept kept = Kept::ByRename;  // a server file that is itself a backup keeps its name
    if (!job.backupPath.empty()) {
        kept = keepOldServerFile(run);
        if (kept == Kept::Failed) {
            run.print("\a\n\n  Error renaming Server file " + shownPath(job.serverPath) + " to " + shownPath(job.backupPath) + "\n");
            return StageResult::Failed;
        }
    }
    const int installed = kept == Kept::ByRename ? platform.rename(job.targetPath, job.serverFile)
                                                 : platform.replace(job.targetPath, job.serverFile);
    if (installed != 0) {
        const PathParts server = splitPath(platform.systemNameOf(job.serverFile));
        run.print("\a\n\n  Error renaming file " + shownPath(job.targetPath) + " to " + shownPath(job.serverPath) + "\n");
        run.print("    The new Server file name is " + shownPath(job.targetPath) + ". Rename to " + shownPath(server.baseName) +
                  ".EXE to execute.\n\n");
        return StageResult::Failed;
    }
    return reportWithFolderFlushed(run, job.serverFile, installedText(platform, job));
}

StageResult installOutputFile(Run& run) {
    SwapJob& job = run.job;
    if (!finishNewFile(run)) return StageResult::Failed;
    // Never replacing: a file that came to the output's name since the check stays.
    if (run.platform.rename(job.targetPath, job.outputPath) != 0) {
        run.print("\a\n\n  Error renaming file " + shownPath(job.targetPath) + " to " + shownPath(job.outputPath) + "\n");
        run.print("    The new Server file name is " + shownPath(job.targetPath) + ".\n\n");
        return StageResult::Failed;
    }
    return reportWithFolderFlushed(run, job.outputPath, "\n\n  The new Server file " + shownPath(job.outputPath) + " has been written.\n\n");
}

}  // namespace kedro

#include "swap/restore.h"

#include "checks/shown_path.h"
#include "checks/file_validation.h"
#include "platform/paths.h"
#include "swap/install.h"
#include "swap/file_names.h"
#include "swap/own_names.h"
#include "swap/restore_leftover.h"

namespace kedro {

namespace {

struct RestorePaths {
    std::string shown;  // the server path as typed
    std::string server;  // the file it names: where it is a symbolic link, the file the link leads to
    std::string backup, kept;  // kept: the server file's name while the two change
};

StageResult fail(Run& run, const std::string& message) {
    run.print(message);
    return StageResult::Failed;
}

std::string renameFailure(const std::string& from, const std::string& to, const std::string& where) {
    return "\a\n\n  Error renaming file " + shownPath(from) + " to " + shownPath(to) + "\n    " + where + "\n\n";
}

// The backup must be a server file that an exchange could take apart again; false, with
// the message printed, when it is not, or when it is the server file itself.
bool backupIsRestorable(Run& run, const RestorePaths& paths) {
    Platform& platform = run.platform;
    const Handle backup = platform.openRead(paths.backup);
    if (backup == kNoHandle) {
        run.print("\a\n  Error opening file " + shownPath(paths.backup) + " : " + platform.errorText() + "\n\n");
        return false;
    }
    bool restorable = checkServerLength(run, paths.backup, backup) == StageResult::GoOn &&
                      checkServerHeader(run, paths.backup, backup) == StageResult::GoOn;
    // A run stopped between keeping the backup and installing leaves both names on one file.
    bool oneFile = false;
    if (restorable && platform.sameFile(backup, paths.server, oneFile) == 0 && oneFile) {
        run.print("\a\n  ERROR: Backup file " + shownPath(paths.backup) + " is the Server file " + shownPath(paths.shown) +
                  " itself; there is nothing to restore!\n\n");
        restorable = false;
    }
    platform.close(backup);
    return restorable;
}

// A crash left the backup alone: it simply takes the server's name.
StageResult putBackupInPlace(Run& run, const RestorePaths& paths) {
    if (run.platform.rename(paths.backup, paths.server) != 0) {
        return fail(run, renameFailure(paths.backup, paths.shown, "Nothing has changed."));
    }
    return reportWithFolderFlushed(run, paths.server,
                                   "\n\n  The Server file " + shownPath(paths.shown) + " has been restored from " + shownPath(paths.backup) +
                                       ".\n\n");
}

// How the server file was kept aside: as a second name, or by a rename that left its name free.
enum class Kept { AsSecondName, ByRename, Failed };

// 1. The server file is kept under the restore's name: a second name where the file system
//    has them, so that the server's name never goes empty.
Kept keepServerFileAside(Run& run, const RestorePaths& paths) {
    Platform& platform = run.platform;
    if (!removeLeftover(platform, paths.kept)) return Kept::Failed;
    if (platform.link(paths.server, paths.kept) == 0) return Kept::AsSecondName;
    if (!hardLinksRefused(platform.lastError())) return Kept::Failed;
    return platform.rename(paths.server, paths.kept) == 0 ? Kept::ByRename : Kept::Failed;
}

// 2. The backup takes the server's name: in one replacing step beside a second name. Where
//    it cannot, the step is undone, and the message says where each file is.
StageResult putBackupInServersPlace(Run& run, const RestorePaths& paths, Kept kept) {
    Platform& platform = run.platform;
    const bool linked = kept == Kept::AsSecondName;
    const int placed = linked ? platform.replace(paths.backup, paths.server) : platform.rename(paths.backup, paths.server);
    if (placed == 0) return StageResult::GoOn;
    const bool undone = linked ? platform.remove(paths.kept) == 0 : platform.rename(paths.kept, paths.server) == 0;
    if (undone) return fail(run, renameFailure(paths.backup, paths.shown, "Nothing has changed."));
    if (linked) {
        return fail(run, renameFailure(paths.backup, paths.shown,
                                       "Nothing has changed; " + shownPath(paths.kept) + " is a second name of the Server file."));
    }
    return fail(run, renameFailure(paths.backup, paths.shown,
                                   "The Server file is now " + shownPath(paths.kept) + "; its backup is still " + shownPath(paths.backup) + "."));
}

// 3. The replaced server file takes the backup's name.
StageResult giveTheKeptFileTheBackupsName(Run& run, const RestorePaths& paths) {
    if (run.platform.rename(paths.kept, paths.backup) != 0) {
        return fail(run, renameFailure(paths.kept, paths.backup,
                                       "The Server file " + shownPath(paths.shown) + " has been restored from " + shownPath(paths.backup) +
                                           "; the replaced Server file is " + shownPath(paths.kept) + "."));
    }
    const PathParts backup = splitPath(paths.backup);
    return reportWithFolderFlushed(run, paths.server,
                                   "\n\n  The Server file " + shownPath(paths.shown) + " has been restored from " + shownPath(paths.backup) +
                                       ".\n  The replaced Server file has been renamed to " + shownPath(backup.baseName) +
                                       backup.extension + ".\n\n");
}

}  // namespace

StageResult restoreServerFile(Run& run) {
    Platform& platform = run.platform;
    const std::string& serverPath = run.job.serverPath;
    if (isItselfABackup(platform, serverPath)) {
        return fail(run, "\a\n  ERROR: Server file " + shownPath(serverPath) + " is itself a backup; it has none to be restored from!\n\n");
    }
    // A symbolic link is followed: the file it names is restored in its own folder.
    const std::string serverFile = platform.fileNamedBy(serverPath);
    const ServerFileNames names = serverFileNamesFor(platform, serverFile);
    const RestorePaths paths{serverPath, serverFile, names.backup, names.restored};
    if (refuseOwnName(run, serverPath, serverFile, kNoHandle) == StageResult::Failed ||
        refuseOwnName(run, serverFile, serverFile, kNoHandle) == StageResult::Failed) {
        return StageResult::Failed;
    }
    if (const FolderLockRefusal lock = lockTheFolderOf(platform, paths.server, paths.shown, false); !lock.locked) {
        return fail(run, lock.message);
    }
    if (settleRestoreLeftover(run, paths.server, false) == StageResult::Failed) return StageResult::Failed;
    if (!backupIsRestorable(run, paths)) return StageResult::Failed;
    switch (platform.kindOf(paths.server)) {
        case PathKind::Missing: return putBackupInPlace(run, paths);
        case PathKind::Unknown:
            return fail(run, "\a\n  Error opening file " + shownPath(paths.shown) + " : " + platform.errorText() + "\n\n");
        default: break;
    }
    const Kept kept = keepServerFileAside(run, paths);
    if (kept == Kept::Failed) {
        return fail(run, "\a\n\n  Error renaming Server file " + shownPath(paths.shown) + " to " + shownPath(paths.kept) +
                             "\n    Nothing has changed.\n\n");
    }
    if (putBackupInServersPlace(run, paths, kept) == StageResult::Failed) return StageResult::Failed;
    return giveTheKeptFileTheBackupsName(run, paths);
}

}  // namespace kedro

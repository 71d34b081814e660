#include "swap/restore.h"

#include "checks/file_validation.h"
#include "platform/paths.h"
#include "swap/install.h"
#include "swap/file_names.h"

namespace kedro {

namespace {

struct RestorePaths {
    std::string shown;  // the server path as typed
    std::string server;  // the file it names: where it is a symbolic link, the file the link leads to
    std::string backup, kept;  // kept: the server file's name while the two change
};

int fail(Run& run, const std::string& message) {
    run.print(message);
    return 1;
}

std::string renameFailure(const std::string& from, const std::string& to, const std::string& where) {
    return "\a\n\n  Error renaming file " + from + " to " + to + "\n    " + where + "\n\n";
}

// The backup must be a server file that an exchange could take apart again; false, with
// the message printed, when it is not, or when it is the server file itself.
bool backupIsRestorable(Run& run, const RestorePaths& paths) {
    Platform& platform = run.platform;
    const Handle backup = platform.openRead(paths.backup);
    if (backup == kNoHandle) {
        run.print("\a\n  Error opening file " + paths.backup + " : " + platform.errorText() + "\n\n");
        return false;
    }
    bool restorable = checkServerLength(run, paths.backup, backup) == StageResult::GoOn &&
                      checkServerHeader(run, paths.backup, backup) == StageResult::GoOn;
    // A run stopped between keeping the backup and installing leaves both names on one file.
    if (restorable && platform.isSameFile(backup, paths.server) == 1) {
        run.print("\a\n  ERROR: Backup file " + paths.backup + " is the Server file " + paths.shown +
                  " itself; there is nothing to restore!\n\n");
        restorable = false;
    }
    platform.close(backup);
    return restorable;
}

// A crash left the backup alone: it simply takes the server's name.
int putBackupInPlace(Run& run, const RestorePaths& paths) {
    if (run.platform.rename(paths.backup, paths.server) != 0) {
        return fail(run, renameFailure(paths.backup, paths.shown, "Nothing has changed."));
    }
    reportWithFolderFlushed(run, paths.server,
                            "\n\n  The Server file " + paths.shown + " has been restored from " + paths.backup + ".\n\n");
    return 0;
}

}  // namespace

int restoreServerFile(Run& run) {
    Platform& platform = run.platform;
    const std::string& serverPath = run.job.serverPath;
    if (isItselfABackup(run.platform, serverPath)) {
        return fail(run, "\a\n  ERROR: Server file " + serverPath + " is itself a backup; it has none to be restored from!\n\n");
    }
    // A symbolic link is followed: the file it names is restored in its own folder.
    const std::string serverFile = platform.fileNamedBy(serverPath);
    const RestorePaths paths{serverPath, serverFile, backupPathFor(platform, serverFile), targetPathFor(platform, serverFile)};
    if (platform.lockFolderOf(paths.server) == FolderLock::Busy) {
        return fail(run, "\a\n  ERROR: Another exchange is running in the folder of " + paths.shown + "!\n\n");
    }
    if (!backupIsRestorable(run, paths)) return 1;

    switch (platform.kindOf(paths.server)) {
        case PathKind::Missing: return putBackupInPlace(run, paths);
        case PathKind::Unknown:
            return fail(run, "\a\n  Error opening file " + paths.shown + " : " + platform.errorText() + "\n\n");
        default: break;
    }

    // 1. The server file is kept under the target's name: a second name where the file
    //    system has them, so that the server's name never goes empty.
    const bool cleared = removeLeftover(platform, paths.kept);
    const bool linked = cleared && platform.link(paths.server, paths.kept) == 0;
    const bool kept =
        linked || (cleared && hardLinksRefused(platform.lastError()) && platform.rename(paths.server, paths.kept) == 0);
    if (!kept) {
        return fail(run, "\a\n\n  Error renaming Server file " + paths.shown + " to " + paths.kept +
                             "\n    Nothing has changed.\n\n");
    }
    // 2. The backup takes the server's name: in one replacing step beside a second name.
    const int placed = linked ? platform.replace(paths.backup, paths.server) : platform.rename(paths.backup, paths.server);
    if (placed != 0) {
        const bool undone = linked ? platform.remove(paths.kept) == 0 : platform.rename(paths.kept, paths.server) == 0;
        if (undone) return fail(run, renameFailure(paths.backup, paths.shown, "Nothing has changed."));
        if (linked) {
            return fail(run, renameFailure(paths.backup, paths.shown,
                                           "Nothing has changed; " + paths.kept + " is a second name of the Server file."));
        }
        return fail(run, renameFailure(paths.backup, paths.shown,
                                       "The Server file is now " + paths.kept + "; its backup is still " + paths.backup + "."));
    }
    // 3. The replaced server file takes the backup's name.
    if (platform.rename(paths.kept, paths.backup) != 0) {
        return fail(run, renameFailure(paths.kept, paths.backup,
                                       "The Server file " + paths.shown + " has been restored from " + paths.backup +
                                           "; the replaced Server file is " + paths.kept + "."));
    }
    const PathParts backup = splitPath(paths.backup);
    reportWithFolderFlushed(run, paths.server,
                            "\n\n  The Server file " + paths.shown + " has been restored from " + paths.backup +
                                ".\n  The replaced Server file has been renamed to " + backup.baseName + backup.extension +
                                ".\n\n");
    return 0;
}

}  // namespace kedro

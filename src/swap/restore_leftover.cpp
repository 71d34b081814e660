#include "swap/restore_leftover.h"

#include "checks/shown_path.h"
#include "swap/file_names.h"

namespace kedro {

namespace {

StageResult refuse(Run& run, const std::string& leftover, const std::string& why) {
    run.print("\a\n  ERROR: " + shownPath(leftover) + " holds a Server file that a restore left; " + why + "\n\n");
    return StageResult::Failed;
}

// Whether `name` is a second name of the file at `serverFile` (no where there is none): 0
// with `same` told, -1 when it cannot be told.
int secondName(Platform& platform, const std::string& serverFile, const std::string& name, bool& same) {
    same = false;
    const Handle server = platform.openRead(serverFile);
    if (server == kNoHandle) return platform.kindOf(serverFile) == PathKind::Missing ? 0 : -1;
    const int told = platform.sameFile(server, name, same);
    platform.close(server);
    return told;
}

}  // namespace

StageResult settleRestoreLeftover(Run& run, const std::string& serverFile, bool dryRun) {
    Platform& platform = run.platform;
    const ServerFileNames names = serverFileNamesFor(platform, serverFile);
    switch (platform.kindOf(names.restored)) {
        // A name that cannot be looked at tells nothing here; the steps that use the names tell.
        case PathKind::Missing:
        case PathKind::Unknown: return StageResult::GoOn;
        case PathKind::RegularFile: break;
        default: return refuse(run, names.restored, "move it away first.");
    }
    // Another user's file in a sticky folder: the run could neither remove nor rename it.
    if (!platform.mayRemove(names.restored)) {
        const std::string reason = platform.errorText();
        bool second = false;
        if (secondName(platform, serverFile, names.restored, second) == 0 && second) {
            return refuse(run, names.restored, "it cannot be removed : " + reason);
        }
        return refuse(run, names.restored, "move it away first.");
    }
    if (dryRun) return refuse(run, names.restored, "a run puts it back first.");
    // Stopped with the server's name free: the restore had not begun to place the backup.
    if (platform.kindOf(serverFile) == PathKind::Missing) {
        if (platform.rename(names.restored, serverFile) == 0 && platform.flushDirectoryOf(serverFile) == 0) {
            return StageResult::GoOn;
        }
        return refuse(run, names.restored, "move it away first.");
    }
    bool second = false;
    const int told = secondName(platform, serverFile, names.restored, second);
    if (told == 0 && second) {
        if (platform.remove(names.restored) == 0) return StageResult::GoOn;
        return refuse(run, names.restored, "it cannot be removed : " + platform.errorText());
    }
    if (told == 0 && !names.backup.empty() && platform.kindOf(names.backup) == PathKind::Missing &&
        platform.rename(names.restored, names.backup) == 0 && platform.flushDirectoryOf(names.backup) == 0) {
        return StageResult::GoOn;
    }
    return refuse(run, names.restored, "move it away first.");
}

}  // namespace kedro

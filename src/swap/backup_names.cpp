#include "swap/backup_names.h"

#include <cerrno>

#include "checks/shown_path.h"
#include "swap/file_names.h"

namespace kedro {

namespace {

StageResult unusable(Run& run, const std::string& name, const std::string& reason) {
    run.print("\a\n  ERROR: Backup name " + shownPath(name) + " cannot be used : " + reason + "\n\n");
    return StageResult::Failed;
}

// The loader there would be lost when the server file takes the name.
StageResult refuseLoaderAt(Run& run, const std::string& name) {
    bool same = false;
    if (run.platform.sameFile(run.job.loaderHandle, name, same) != 0) return unusable(run, name, run.platform.errorText());
    if (!same) return StageResult::GoOn;
    run.print("\a\n  ERROR: Backup file " + shownPath(name) + " would overwrite input file " + shownPath(run.job.loaderPath) + "!\n\n");
    return StageResult::Failed;
}

// What stands at the backup's name: nothing, the old file's second name that a stopped
// run left (the backup already made), or an earlier backup, which makes way. Anything
// else is refused as a link, a folder or a device would refuse a rename onto it.
enum class AtBackup { Free, SecondName, EarlierBackup, Refused };

AtBackup whatStandsAtBackup(Run& run, const std::string& name) {
    Platform& platform = run.platform;
    switch (platform.kindOf(name)) {
        case PathKind::Missing: return AtBackup::Free;
        case PathKind::RegularFile: break;
        case PathKind::SymbolicLink: unusable(run, name, errorTextFor(ELOOP)); return AtBackup::Refused;
        case PathKind::Folder: unusable(run, name, errorTextFor(EISDIR)); return AtBackup::Refused;
        case PathKind::Other: unusable(run, name, errorTextFor(EINVAL)); return AtBackup::Refused;
        case PathKind::Unknown: unusable(run, name, platform.errorText()); return AtBackup::Refused;
    }
    bool same = false;
    if (platform.sameFile(run.job.serverHandle, name, same) != 0) {
        unusable(run, name, platform.errorText());
        return AtBackup::Refused;
    }
    return same ? AtBackup::SecondName : AtBackup::EarlierBackup;
}

// The name one above the highest numbered backup there is (anything at a name takes it),
// as numbered backups are kept: the lowest number is the oldest, and gaps stay. Empty,
// with the refusal printed, when none is left or a name cannot be told.
std::string nameForEarlierBackup(Run& run, const std::vector<std::string>& earlierBackups) {
    std::size_t highestTaken = 0;
    for (std::size_t n = 1; n <= earlierBackups.size(); ++n) {
        const PathKind kind = run.platform.kindOf(earlierBackups[n - 1]);
        if (kind == PathKind::Unknown) {
            unusable(run, earlierBackups[n - 1], run.platform.errorText());
            return {};
        }
        if (kind != PathKind::Missing) highestTaken = n;
    }
    if (highestTaken < earlierBackups.size()) return earlierBackups[highestTaken];
    run.print("\a\n  ERROR: No backup name is left after " + earlierBackups.back() +
              "; remove or rename the old backups first!\n\n");
    return {};
}

}  // namespace

StageResult checkBackupNames(Run& run, const ServerFileNames& names) {
    SwapJob& job = run.job;
    job.backupPath = names.backup;
    job.backupCopyPath = names.backupCopy;
    if (job.backupPath.empty()) return StageResult::GoOn;  // the server file is itself a backup

    if (!run.platform.nameFits(job.backupPath)) return unusable(run, job.backupPath, run.platform.errorText());
    if (refuseLoaderAt(run, job.backupPath) == StageResult::Failed) return StageResult::Failed;
    switch (whatStandsAtBackup(run, job.backupPath)) {
        case AtBackup::Free: return StageResult::GoOn;
        case AtBackup::SecondName: job.backupIsSecondName = true; return StageResult::GoOn;
        case AtBackup::Refused: return StageResult::Failed;
        case AtBackup::EarlierBackup: break;
    }
    // The earlier backup makes way by a rename, which a sticky folder refuses another user's file.
    if (!run.platform.mayRemove(job.backupPath)) return unusable(run, job.backupPath, run.platform.errorText());
    job.earlierBackupPath = nameForEarlierBackup(run, names.earlierBackups);
    return job.earlierBackupPath.empty() ? StageResult::Failed : StageResult::GoOn;
}

}  // namespace kedro

#include "swap/target_file.h"

#include <climits>

#include "checks/shown_path.h"
#include "platform/paths.h"
#include "swap/backup_names.h"
#include "swap/leftovers.h"
#include "swap/moved_links.h"

namespace kedro {

namespace {

StageResult creationFailed(Run& run, const std::string& reason) {
    run.print("\a\n  Error creating target file " + shownPath(run.job.targetPath) + " : " + reason + "\n\n");
    return StageResult::Failed;
}

StageResult creationFailed(Run& run) { return creationFailed(run, run.platform.errorText()); }

// The platform's own refusal where it has one (a disk image's), else the creation's message.
StageResult creationRefused(Run& run) {
    const std::string refusal = run.platformSays();
    if (refusal.empty()) return creationFailed(run);
    run.print(refusal);
    return StageResult::Failed;
}

// Whether the target's name is the input open as `input`:
// GoOn when not; else the refusal, or the creation message when it cannot be told.
StageResult refuseIfInput(Run& run, const std::string& name, Handle input, const std::string& inputPath) {
    bool same = false;
    if (run.platform.sameFile(input, name, same) != 0) return creationFailed(run);
    if (!same) return StageResult::GoOn;
    run.print("\a\n  ERROR: Target file " + shownPath(name) + " would overwrite input file " + shownPath(inputPath) + "!\n\n");
    return StageResult::Failed;
}

// A file of the new file's own name is never replaced.
StageResult refuseExistingOutput(Run& run) {
    switch (run.platform.kindOf(run.job.outputPath)) {
        case PathKind::Missing: return StageResult::GoOn;
        case PathKind::Unknown: return creationFailed(run);
        default: break;
    }
    run.print("\a\n  ERROR: File " + shownPath(run.job.outputPath) + " already exists!\n\n");
    return StageResult::Failed;
}

// The working names the run writes under: a leftover of an earlier run goes when it is
// written (buildTargetFile, the backup's copy), anything else there refuses the run now.
StageResult refuseWhatStandsAtWorkingNames(Run& run, bool replacesServer) {
    const SwapJob& job = run.job;
    if (refuseWhatStandsAt(run, job.targetPath, [&](const std::string& reason) {
            return "\a\n  Error creating target file " + shownPath(job.targetPath) + " : " + reason + "\n\n";
        }) == StageResult::Failed) {
        return StageResult::Failed;
    }
    if (!replacesServer || job.backupCopyPath.empty() || job.backupPath.empty()) return StageResult::GoOn;
    return refuseWhatStandsAt(run, job.backupCopyPath, [&](const std::string& reason) {
        return "\a\n  ERROR: Backup name " + shownPath(job.backupCopyPath) + " cannot be used : " + reason + "\n\n";
    });
}

std::uint32_t moved(std::uint32_t position, std::int32_t shift) {
    return position == 0 ? 0 : position + static_cast<std::uint32_t>(shift);
}

}  // namespace

void takeOverPositions(InfoRecord& loaderInfo, const InfoRecord& serverInfo, std::int32_t shift,
                       std::uint32_t newOsImageOffset) {
    loaderInfo.setField(InfoRecord::kOsImageOffset, newOsImageOffset);
    loaderInfo.setField(InfoRecord::kRelocOffset1, moved(serverInfo.relocOffset1(), shift));
    loaderInfo.setField(InfoRecord::kPlainValue1, serverInfo.plainValue1());
    loaderInfo.setField(InfoRecord::kRelocOffset2, moved(serverInfo.relocOffset2(), shift));
    loaderInfo.setField(InfoRecord::kPlainValue2, serverInfo.plainValue2());
    loaderInfo.setField(InfoRecord::kLinkChainHead, moved(serverInfo.linkChainHead(), shift));
}

StageResult checkTargetFile(Run& run) {
    SwapJob& job = run.job;
    const bool replacesServer = job.outputPath.empty();
    // The names beside the file the new one replaces, or beside the new file's own name.
    const ServerFileNames names = serverFileNamesFor(run.platform, replacesServer ? job.serverFile : job.outputPath);
    job.targetPath = names.target;
    // A server file that cannot be replaced is refused before the target and any backup exist.
    if (replacesServer && !run.platform.mayReplace(job.serverFile)) {
        run.print("\a\n  ERROR: Server file " + shownPath(job.serverPath) + " cannot be replaced : " +
                  run.platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    if (!replacesServer && refuseExistingOutput(run) == StageResult::Failed) return StageResult::Failed;
    if (refuseIfInput(run, job.targetPath, job.loaderHandle, job.loaderPath) == StageResult::Failed ||
        refuseIfInput(run, job.targetPath, job.serverHandle, job.serverPath) == StageResult::Failed) {
        return StageResult::Failed;
    }
    if (replacesServer && checkBackupNames(run, names) == StageResult::Failed) return StageResult::Failed;
    const std::int64_t newLength = std::int64_t{job.loaderLength} + job.serverLength - job.serverInfo.osImageOffset();
    if (newLength > INT32_MAX) {
        run.print("\a\n  ERROR: The new Server file " + shownPath(job.serverPath) + " would be 2 GiB or larger!\n\n");
        return StageResult::Failed;
    }
    if (refuseWhatStandsAtWorkingNames(run, replacesServer) == StageResult::Failed) return StageResult::Failed;
    if (!run.platform.mayCreateIn(job.targetPath)) return creationRefused(run);
    // Before anything is written: a volume that cannot hold the new file refuses it whole.
    if (!run.platform.hasRoomFor(job.targetPath, static_cast<std::uint64_t>(newLength))) return creationRefused(run);
    return StageResult::GoOn;
}

StageResult buildTargetFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    if (!removeLeftover(platform, job.targetPath)) return creationFailed(run);
    // The new file is the owner's alone until install gives it the old one's rights.
    job.targetHandle = platform.create(job.targetPath);
    if (job.targetHandle == kNoHandle) return creationFailed(run);
    run.print("  Installing new loader file...Please wait");
    // The loader's bytes come first: the OS image now begins at the loader's length.
    const auto loaderLength = static_cast<std::uint32_t>(job.loaderLength);
    job.shift = static_cast<std::int32_t>(loaderLength - job.serverInfo.osImageOffset());
    takeOverPositions(job.loaderInfo, job.serverInfo, job.shift, loaderLength);
    return writeNewFileMovingLinks(run);
}

}  // namespace kedro

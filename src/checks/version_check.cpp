/*
 * Compares the loader's version with the one in the server file's OS image, then decides whether
 * the user must be asked. checkVersion reads the OS image header at the offset from the server's
 * info record, requires its signature and version block, and answers Failed, AskFirst or GoOn. It
 * takes the records and the open server handle from the job, so the validation must have filled
 * them first.
 */
#include "checks/version_check.h"

#include <cstring>

#include "checks/shown_path.h"
#include "checks/record_text.h"


namespace kedro {

namespace {

// The one pair of different versions that still fits: a 4.10 loader on a 4.2 image, for
// these two kinds of loader only.
bool isPermittedUpgrade(const SwapJob& job, const std::uint8_t* versionBlock) {
    const std::uint8_t* type = job.serverInfo.loaderTypeString();
    const bool typeQualifies = textEqual(type, "DOS/V Loader", 15) || textEqual(type, "NEC PC98 loader", 12);
    const std::uint8_t* blockVersion = versionBlock + VersionBlock::kTag.size();
    return typeQualifies && job.loaderVersion.major() == 4 && job.loaderVersion.minor() == 10 &&
           readLe32(blockVersion) == 4 && readLe32(blockVersion + 4) == 2;
}

}  // namespace

bool loaderFitsOsVersion(const SwapJob& job, const std::uint8_t* versionBlock) {
    const std::uint8_t* blockVersion = versionBlock + VersionBlock::kTag.size();
    // The twelve bytes are major, minor and revision, four each, so a loader that differs only in
    // revision is refused here. isPermittedUpgrade does not look at the revision.
    return std::memcmp(blockVersion, job.loaderVersion.bytes.data(), 12) == 0 ||
           isPermittedUpgrade(job, versionBlock);
}

bool needsConfirmation(const SwapJob& job) {
    // An equal level asks too: with level 80 in the server file, a loader of level 80 asks and one
    // of level 81 does not.
    return job.serverHasVersion && job.loaderVersion.loaderLevel() <= job.serverVersion.loaderLevel();
}

StageResult checkVersion(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    OSKPXHeader header;
    const auto headerSize = static_cast<std::int32_t>(header.bytes.size());

    // A position past the end is no error of the seek: the read comes up short.
    if (platform.seek(job.serverHandle, job.serverInfo.osImageOffset()) < 0 ||
        platform.read(job.serverHandle, header.bytes.data(), headerSize) != headerSize) {
        run.print("\a\n  Error reading Server file " + shownPath(job.serverPath) + " : " + platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    if (!hasSignature(header)) {
        run.print("\a\n  ERROR: Invalid KPX signature in OSKPXHeader!\n\n");
        return StageResult::Failed;
    }
    const auto blockPosition = findVersionBlock(header);
    if (!blockPosition) {
        run.print("\a\n  ERROR: Unable to locate version information for Server file " + shownPath(job.serverPath) + "!\n\n");
        return StageResult::Failed;
    }
    // blockPosition is where the tag starts within the header; loaderFitsOsVersion steps over the
    // tag itself.
    if (!loaderFitsOsVersion(job, header.bytes.data() + *blockPosition)) {
        run.print("\n  Loader File: " + shownPath(job.loaderPath) + "\n  Server File: " + shownPath(job.serverPath) + "\n\n");
        run.print("\a  ERROR: Loader file is not compatible with Server file!\n\n" + typesAndLevelsText(job));
        return StageResult::Failed;
    }
    run.print("\n  Server File: " + shownPath(job.serverPath) + "\n  Loader File: " + shownPath(job.loaderPath) + "\n\n");
    return needsConfirmation(job) ? StageResult::AskFirst : StageResult::GoOn;
}

}  // namespace kedro

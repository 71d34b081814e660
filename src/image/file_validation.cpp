#include "image/file_validation.h"

namespace kedro {

namespace {

StageResult notValidLoader(Run& run) {
    run.print("\a\n  ERROR: File " + run.job.loaderPath + " is not a valid Loader file!\n\n");
    return StageResult::Failed;
}

StageResult notSwappableLoader(Run& run) {
    run.print("\a\n  ERROR: File " + run.job.loaderPath + " is not a swappable Loader file!\n\n");
    return StageResult::Failed;
}

StageResult notValidServer(Run& run) {
    run.print("\a\n  ERROR: File " + run.job.serverPath + " is not a valid Server file!\n\n");
    return StageResult::Failed;
}

bool readHeaderBlock(Run& run, Handle h) {
    const auto count = static_cast<std::int32_t>(kHeaderBlockSize);
    return run.platform.read(h, run.workBuffer.data(), count) == count;
}

}  // namespace

StageResult validateFiles(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    const std::span<const std::uint8_t> block(run.workBuffer.data(), kHeaderBlockSize);
    const auto minimumLength = static_cast<std::int32_t>(kHeaderBlockSize);

    // Both lengths are tested before anything is read; -1 (unknown) fails too.
    job.loaderLength = platform.length(job.loaderHandle);
    if (job.loaderLength < minimumLength) return notValidLoader(run);
    job.serverLength = platform.length(job.serverHandle);
    if (job.serverLength < minimumLength) return notValidServer(run);

    // The loader file was just opened: its position is still 0.
    if (!readHeaderBlock(run, job.loaderHandle)) {
        run.print("\a\n  Error reading file " + job.loaderPath + " : " + platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    const auto loaderInfoTag = findRecord(block, job.loaderInfo);
    if (!loaderInfoTag || job.loaderInfo.osImageOffset() != 0) return notValidLoader(run);
    if (job.loaderInfo.swapFormat() != kSwapFormat) return notSwappableLoader(run);
    job.loaderInfoPos = static_cast<std::int32_t>(*loaderInfoTag + InfoRecord::kTag.size());
    if (!findRecord(block, job.loaderVersion)) return notSwappableLoader(run);

    if (platform.seek(job.serverHandle, 0) < 0 || !readHeaderBlock(run, job.serverHandle)) {
        run.print("\a\n  Error reading Server file " + job.serverPath + " : " + platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    if (!findRecord(block, job.serverInfo) || job.serverInfo.osImageOffset() == 0) return notValidServer(run);
    if (job.serverInfo.swapFormat() != kSwapFormat) {
        run.print("\a\n  ERROR: Server file " + job.serverPath + " does not contain a swappable loader!\n\n");
        return StageResult::Failed;
    }
    if (!loaderTypesMatch(job.loaderInfo, job.serverInfo)) {
        run.print("\a\n  ERROR: Loader Type Strings do not match!\n\n");
        return StageResult::Failed;
    }
    // A server file without a version record is valid; it is simply never asked about.
    job.serverHasVersion = findRecord(block, job.serverVersion).has_value();
    return StageResult::GoOn;
}

}  // namespace kedro

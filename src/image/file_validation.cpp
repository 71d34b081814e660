/*
 * Decides whether a run may go on with its two files, and fills the job with their lengths,
 * records and versions on the way. validateFiles judges the loader itself and leaves the server to
 * checkServerLength and checkServerHeader, which work on the path and handle they are given. Both
 * headers are read into the one run.workBuffer, so each verdict must be taken before the next
 * read. A refusal prints its message and gives Failed.
 */
#include "image/file_validation.h"

#include "image/header_verdicts.h"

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

StageResult notValidServer(Run& run, const std::string& path) {
    run.print("\a\n  ERROR: File " + path + " is not a valid Server file!\n\n");
    return StageResult::Failed;
}

// Reads from the handle's current position. A short read counts as a failure, so true means that
// the whole block in the work buffer comes from this read.
bool readHeaderBlock(Run& run, Handle h) {
    const auto count = static_cast<std::int32_t>(kHeaderBlockSize);
    return run.platform.read(h, run.workBuffer.data(), count) == count;
}

}  // namespace

StageResult validateFiles(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;
    const std::span<const std::uint8_t> block(run.workBuffer.data(), kHeaderBlockSize);
    // Signed, so that a length of -1 compares as less than the minimum and not as a huge unsigned
    // number.
    const auto minimumLength = static_cast<std::int32_t>(kHeaderBlockSize);

    // Both lengths are tested before anything is read; -1 (unknown) fails too.
    job.loaderLength = platform.length(job.loaderHandle);
    if (job.loaderLength < minimumLength) return notValidLoader(run);
    if (checkServerLength(run, job.serverPath, job.serverHandle) == StageResult::Failed) return StageResult::Failed;

    // The loader file was just opened: its position is still 0.
    if (!readHeaderBlock(run, job.loaderHandle)) {
        run.print("\a\n  Error reading file " + job.loaderPath + " : " + platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    LoaderRecords loader;
    const LoaderVerdict verdict = loaderVerdict(block, loader);
    if (verdict == LoaderVerdict::NotALoader) return notValidLoader(run);
    // NotALoader has its own message above; every other verdict but Valid is refused as not
    // swappable.
    if (verdict != LoaderVerdict::Valid) return notSwappableLoader(run);
    job.loaderInfo = loader.info;
    job.loaderInfoPos = static_cast<std::int32_t>(loader.infoPosition);
    job.loaderVersion = loader.version;

    // This read overwrites the loader's header in the work buffer, so the loader's records must be
    // in the job by now; the type comparison below needs both.
    if (checkServerHeader(run, job.serverPath, job.serverHandle) == StageResult::Failed) return StageResult::Failed;
    if (!loaderTypesMatch(job.loaderInfo, job.serverInfo)) {
        run.print("\a\n  ERROR: Loader Type Strings do not match!\n\n");
        return StageResult::Failed;
    }
    return StageResult::GoOn;
}

StageResult checkServerLength(Run& run, const std::string& path, Handle h) {
    run.job.serverLength = run.platform.length(h);
    if (run.job.serverLength < static_cast<std::int32_t>(kHeaderBlockSize)) return notValidServer(run, path);
    return StageResult::GoOn;
}

StageResult checkServerHeader(Run& run, const std::string& path, Handle h) {
    SwapJob& job = run.job;
    const std::span<const std::uint8_t> block(run.workBuffer.data(), kHeaderBlockSize);
    // The seek makes the check independent of where earlier reads left the handle.
    if (run.platform.seek(h, 0) < 0 || !readHeaderBlock(run, h)) {
        run.print("\a\n  Error reading Server file " + path + " : " + run.platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    ServerRecords server;
    const ServerVerdict verdict = serverVerdict(block, server);
    if (verdict == ServerVerdict::NotAServer) return notValidServer(run, path);
    if (verdict == ServerVerdict::WrongSwapFormat) {
        run.print("\a\n  ERROR: Server file " + path + " does not contain a swappable loader!\n\n");
        return StageResult::Failed;
    }
    // The server records change only once the verdict has passed, while serverLength is set even
    // for a file that is refused.
    job.serverInfo = server.info;
    job.serverVersion = server.version;
    job.serverHasVersion = server.hasVersion;
    return StageResult::GoOn;
}

}  // namespace kedro

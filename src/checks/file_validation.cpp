/*
 * Decides whether the loader file and the server file of a job may take part in an exchange, and
 * puts what their header blocks say into the job. validateFiles goes from the cheap tests to the
 * dear ones: both lengths, the loader's block, the server's block, then the two type strings
 * against each other. The blocks share run.workBuffer, so the loader's records go into the job
 * before the server's block overwrites it. A refusal prints its own message first; where the kind
 * of a file is in doubt, both files are then read again to see whether the paths were given in the
 * wrong order.
 */
#include "checks/file_validation.h"

#include "checks/shown_path.h"
#include "checks/header_verdicts.h"
#include "checks/record_text.h"

namespace kedro {

namespace {

// For a file that is a loader but has the wrong swap format or no version record. Its kind is
// already settled, so no hint about swapped paths follows, unlike notValidLoader.
StageResult notSwappableLoader(Run& run) {
    run.print("\a\n  ERROR: File " + shownPath(run.job.loaderPath) + " is not a swappable Loader file!\n\n");
    return StageResult::Failed;
}

StageResult notValidServer(Run& run, const std::string& path) {
    run.print("\a\n  ERROR: File " + shownPath(path) + " is not a valid Server file!\n\n");
    return StageResult::Failed;
}

// Reads from where the handle stands, so the caller must have it at 0. A short read counts as a
// failure, and what the buffer held before is lost.
bool readHeaderBlock(Run& run, Handle h) {
    const auto count = static_cast<std::int32_t>(kHeaderBlockSize);
    return run.platform.read(h, run.workBuffer.data(), count) == count;
}

enum class FileKind { Loader, Server, Neither };

// What the file open as `h` is by its header block, read again from its start.
FileKind kindOfFile(Run& run, Handle h) {
    // A block of its own, so that this second look leaves run.workBuffer alone.
    std::array<std::uint8_t, kHeaderBlockSize> block{};
    const auto count = static_cast<std::int32_t>(block.size());
    // A file shorter than the block reads short and ends as Neither: the refusal is already
    // printed, so no further error is shown.
    if (run.platform.seek(h, 0) < 0 || run.platform.read(h, block.data(), count) != count) return FileKind::Neither;
    LoaderRecords loader;
    // Only Valid counts. A loader with the wrong swap format falls through to the server test,
    // fails it for its OS image offset of 0, and ends as Neither.
    if (loaderVerdict(block, loader) == LoaderVerdict::Valid) return FileKind::Loader;
    ServerRecords server;
    if (serverVerdict(block, server) == ServerVerdict::Valid) return FileKind::Server;
    return FileKind::Neither;
}

// After a refusal of either file: where the two paths name files of the other kind, says
// so, since the likeliest slip is the order of the paths.
StageResult refusedWithKinds(Run& run) {
    const SwapJob& job = run.job;
    const FileKind atLoader = kindOfFile(run, job.loaderHandle);
    const FileKind atServer = kindOfFile(run, job.serverHandle);
    // Both must be of the other kind for this wording. With two Server files, only the line about
    // the loader path is printed.
    if (atLoader == FileKind::Server && atServer == FileKind::Loader) {
        run.print("  The two paths look swapped: " + shownPath(job.loaderPath) + " is a Server file and " + shownPath(job.serverPath) +
                  " a Loader file.\n");
    } else if (atLoader == FileKind::Server) {
        run.print("  " + shownPath(job.loaderPath) + " is a Server file, not a Loader file.\n");
    } else if (atServer == FileKind::Loader) {
        run.print("  " + shownPath(job.serverPath) + " is a Loader file, not a Server file.\n");
    }
    return StageResult::Failed;
}

StageResult notValidLoader(Run& run) {
    run.print("\a\n  ERROR: File " + shownPath(run.job.loaderPath) + " is not a valid Loader file!\n\n");
    return refusedWithKinds(run);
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
    // checkServerLength has printed its refusal by now; this call only adds the hint.
    if (checkServerLength(run, job.serverPath, job.serverHandle) == StageResult::Failed) return refusedWithKinds(run);

    // The loader file was just opened: its position is still 0.
    if (!readHeaderBlock(run, job.loaderHandle)) {
        run.print("\a\n  Error reading file " + shownPath(job.loaderPath) + " : " + platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    LoaderRecords loader;
    const LoaderVerdict verdict = loaderVerdict(block, loader);
    // A server file given as the loader has an OS image offset other than 0, so it lands here and
    // gets the hint.
    if (verdict == LoaderVerdict::NotALoader) return notValidLoader(run);
    if (verdict != LoaderVerdict::Valid) return notSwappableLoader(run);
    job.loaderInfo = loader.info;
    job.loaderInfoPos = static_cast<std::int32_t>(loader.infoPosition);
    job.loaderVersion = loader.version;

    if (checkServerHeader(run, job.serverPath, job.serverHandle) == StageResult::Failed) return refusedWithKinds(run);
    if (!loaderTypesMatch(job.loaderInfo, job.serverInfo)) {
        run.print("\a\n  ERROR: Loader Type Strings do not match!\n\n" + typesAndLevelsText(job));
        return StageResult::Failed;
    }
    return StageResult::GoOn;
}

StageResult checkServerLength(Run& run, const std::string& path, Handle h) {
    // Stored before it is tested, so after a refusal the job holds the rejected length, -1
    // included.
    run.job.serverLength = run.platform.length(h);
    if (run.job.serverLength < static_cast<std::int32_t>(kHeaderBlockSize)) return notValidServer(run, path);
    return StageResult::GoOn;
}

StageResult checkServerHeader(Run& run, const std::string& path, Handle h) {
    SwapJob& job = run.job;
    const std::span<const std::uint8_t> block(run.workBuffer.data(), kHeaderBlockSize);
    // The seek makes this check independent of where the caller left the handle.
    if (run.platform.seek(h, 0) < 0 || !readHeaderBlock(run, h)) {
        run.print("\a\n  Error reading Server file " + shownPath(path) + " : " + run.platform.errorText() + "\n\n");
        return StageResult::Failed;
    }
    ServerRecords server;
    const ServerVerdict verdict = serverVerdict(block, server);
    if (verdict == ServerVerdict::NotAServer) return notValidServer(run, path);
    if (verdict == ServerVerdict::WrongSwapFormat) {
        run.print("\a\n  ERROR: Server file " + shownPath(path) + " does not contain a swappable loader!\n\n");
        return StageResult::Failed;
    }
    job.serverInfo = server.info;
    job.serverVersion = server.version;
    // Without a version record serverVersion holds no level to compare, so test this flag before
    // using it, as needsConfirmation and typesAndLevelsText do.
    job.serverHasVersion = server.hasVersion;
    return StageResult::GoOn;
}

}  // namespace kedro

#include "swap/leftovers.h"

#include "swap/file_names.h"

namespace kedro {

namespace {

// Whether `name` is the file open as `h` (no when there is no such file): 0 with `same`
// told, -1 when it cannot be told.
int sameAs(Platform& platform, Handle h, const std::string& name, bool& same) {
    same = false;
    return h == kNoHandle ? 0 : platform.sameFile(h, name, same);
}

}  // namespace

AtWorkingName judgeWorkingName(Platform& platform, const std::string& name, Handle loader, Handle server,
                               const std::string& serverFile) {
    switch (platform.kindOf(name)) {
        case PathKind::Missing: return AtWorkingName::Free;
        case PathKind::RegularFile: break;
        case PathKind::Unknown: return AtWorkingName::Untold;
        default: return AtWorkingName::InTheWay;  // a folder, a link, a FIFO or a device
    }
    const int names = platform.nameCountOf(name);
    if (names < 0) return AtWorkingName::Untold;
    if (names != 1) return AtWorkingName::InTheWay;  // a second name of someone's file
    bool loaderThere = false, serverThere = false, serverNamed = true;
    // The server file still has its name, so what stands here is no server version that a
    // stopped run left alone.
    if (sameAs(platform, loader, name, loaderThere) != 0 || sameAs(platform, server, name, serverThere) != 0 ||
        (server != kNoHandle && platform.sameFile(server, serverFile, serverNamed) != 0)) {
        return AtWorkingName::Untold;
    }
    if (loaderThere || serverThere || !serverNamed) return AtWorkingName::InTheWay;
    return platform.mayRemove(name) ? AtWorkingName::Leftover : AtWorkingName::Unremovable;
}

StageResult refuseWhatStandsAt(Run& run, const std::string& name,
                               const std::function<std::string(const std::string& reason)>& failed) {
    const SwapJob& job = run.job;
    switch (judgeWorkingName(run.platform, name, job.loaderHandle, job.serverHandle, job.serverFile)) {
        case AtWorkingName::Free:
        case AtWorkingName::Leftover: return StageResult::GoOn;
        case AtWorkingName::InTheWay: run.print(inTheWayText(name)); break;
        case AtWorkingName::Unremovable:
        case AtWorkingName::Untold: run.print(failed(run.platform.errorText())); break;
    }
    return StageResult::Failed;
}

}  // namespace kedro

#include "swap/leftovers.h"

#include "swap/file_names.h"

namespace kedro {

namespace {

// 1 when `name` is the input open as `h`, 0 when not or when there is no such input, -1
// when it cannot be told.
int isInput(Platform& platform, Handle h, const std::string& name) {
    return h == kNoHandle ? 0 : platform.isSameFile(h, name);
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
    const int loaderThere = isInput(platform, loader, name);
    const int serverThere = isInput(platform, server, name);
    // The server file still has its name, so what stands here is no server version that a
    // stopped run left alone.
    const int serverNamed = server == kNoHandle ? 1 : platform.isSameFile(server, serverFile);
    if (loaderThere < 0 || serverThere < 0 || serverNamed < 0) return AtWorkingName::Untold;
    if (loaderThere == 1 || serverThere == 1 || serverNamed == 0) return AtWorkingName::InTheWay;
    return platform.canRemove(name) == 0 ? AtWorkingName::Leftover : AtWorkingName::Unremovable;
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

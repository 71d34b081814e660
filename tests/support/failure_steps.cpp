#include "support/failure_steps.h"

#include "platform/paths.h"
#include "support/memory_platform.h"
#ifndef _WIN32
#include "support/scripted_system_calls.h"
#endif

namespace kedro::testing {

const char* stepName(Step step) {
    switch (step) {
        case Step::Unchecked: return "unchecked";
        case Step::Lock: return "lock";
        case Step::OpenLoader: return "open loader";
        case Step::OpenServer: return "open server";
        case Step::LoaderLength: return "loader length";
        case Step::ServerLength: return "server length";
        case Step::ReadLoader: return "read loader";
        case Step::ReadServer: return "read server";
        case Step::CheckChain: return "check chain";
        case Step::CheckBackup: return "check backup";
        case Step::CreateTarget: return "create target";
        case Step::CopyLoader: return "copy loader";
        case Step::CopyServer: return "copy server";
        case Step::ReadLink: return "read link";
        case Step::WriteLink: return "write link";
        case Step::SetAttributes: return "set attributes";
        case Step::FlushTarget: return "flush target";
        case Step::KeepBackup: return "keep backup";
        case Step::Install: return "install";
        case Step::FlushFolder: return "flush folder";
    }
    return "?";
}

std::string failureMessage(Step step, const ExchangePaths& p, const std::string& reason, const std::string& name) {
    switch (step) {
        case Step::Unchecked:
        case Step::FlushFolder: return {};
        case Step::Lock:
            return "\a\n  ERROR: Folder " + p.server.substr(0, p.server.find_last_of("/\\") + 1) + " cannot be locked : " +
                   reason + "\n\n";
        case Step::OpenLoader: return "\a\n  Error opening file " + p.loader + " : " + reason + "\n\n";
        case Step::OpenServer: return "\a\n  Error opening file " + p.server + " : " + reason + "\n\n";
        case Step::LoaderLength: return "\a\n  ERROR: File " + p.loader + " is not a valid Loader file!\n\n";
        case Step::ServerLength: return "\a\n  ERROR: File " + p.server + " is not a valid Server file!\n\n";
        case Step::ReadLoader: return "\a\n  Error reading file " + p.loader + " : " + reason + "\n\n";
        case Step::ReadServer: return "\a\n  Error reading Server file " + p.server + " : " + reason + "\n\n";
        case Step::CheckChain:
            return "\a\n\n  Error reading KPX link data from Server file " + p.server + " : " + reason;
        case Step::CheckBackup: return "\a\n  ERROR: Backup name " + name + " cannot be used : " + reason + "\n\n";
        case Step::CreateTarget: return "\a\n  Error creating target file " + p.target + " : " + reason + "\n\n";
        case Step::CopyLoader:
            return "\a\n\n  Error copying Loader file " + p.loader + " to target file " + p.target + " : " + reason;
        case Step::CopyServer: return "\a\n\n  Error copying Server file to target file " + p.target + " : " + reason;
        case Step::ReadLink: return "\a\n\n  Error reading KPX link data from target file " + p.target + "!\n";
        case Step::WriteLink: return "\a\n\n  Error writing KPX link data to target file " + p.target + "!\n";
        case Step::SetAttributes:
            return "\a\n\n  Error setting the attributes of target file " + p.target + " : " + reason + "\n";
        case Step::FlushTarget: return "\a\n\n  Error flushing target file " + p.target + " : " + reason + "\n";
        case Step::KeepBackup: return "\a\n\n  Error renaming Server file " + p.server + " to " + p.backup + "\n";
        case Step::Install:
            return "\a\n\n  Error renaming file " + p.target + " to " + p.server + "\n    The new Server file name is " +
                   p.target + ". Rename to " + splitPath(p.server).baseName + ".EXE to execute.\n\n";
    }
    return {};
}

namespace {

// The names checked for the backup: its own and the numbered ones.
bool isBackupName(const std::string& file, const ExchangePaths& p) {
    const std::string target = systemPath(p.target);
    if (file == target.substr(0, target.size() - 3) + "BAK") return true;  // the backup's copy
    const std::string backup = systemPath(p.backup);
    return file.size() == backup.size() && file.compare(0, file.size() - 1, backup, 0, backup.size() - 1) == 0;
}

// ---- The step of each operation of a clean run, read off it in the order the run goes.
// The run tells which part it is in by what it has printed: the files are shown once they
// pass their checks, and "Installing" follows the target's creation; the target's flush
// ends the copy. Within a part, an operation's name and file give its step.
enum class Part { Inputs, Checks, Copy, Install };

Part partOf(const std::string& output, std::size_t printed, bool targetFlushed) {
    if (targetFlushed) return Part::Install;
    const std::string before = output.substr(0, printed);
    if (before.find("Installing") != std::string::npos) return Part::Copy;
    return before.find("Server File:") != std::string::npos ? Part::Checks : Part::Inputs;
}

// A chain that runs backward is walked ahead of the copy, before the target's first write:
// those reads of the inputs begin away from a part's start (the loader's, the server's tail).
bool walksAhead(bool beforeFirstWrite, bool loader, std::int64_t at, const CopyParts& parts) {
    return beforeFirstWrite && at != (loader ? 0 : parts.tailStart);
}

// The target's operations belong to the part they write: the loader's up to its length,
// the position taken at its end included.
Step copyStepOnTarget(const std::string& name, std::int64_t at, const CopyParts& parts) {
    const std::int64_t end = parts.loaderLength;
    return at < end || (name == "position" && at == end) ? Step::CopyLoader : Step::CopyServer;
}

}  // namespace

std::vector<Step> memoryRunSteps(const MemoryPlatform& clean, const ExchangePaths& p, const CopyParts& parts) {
    const auto& names = clean.operations();
    const auto& files = clean.operationFiles();
    const auto& at = clean.operationPositions();
    const std::string loader = systemPath(p.loader), server = systemPath(p.server), target = systemPath(p.target);
    std::size_t firstWrite = 0;
    while (firstWrite < names.size() &&
           !(files[firstWrite] == target && (names[firstWrite] == "write" || names[firstWrite] == "copyRange"))) {
        ++firstWrite;
    }
    std::vector<Step> steps;
    bool flushed = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        const bool isLoader = files[i] == loader, input = isLoader || files[i] == server;
        const bool reads = name == "read" || name == "seek";
        const std::size_t read = name == "seek" && i + 1 < names.size() ? i + 1 : i;  // a seek told by its read
        Step step = Step::Unchecked;  // a close; the leftovers' looks and the identity check before the checks
        if (name == "lockFolder") {
            step = Step::Lock;
        } else if (name != "close") {
            switch (partOf(clean.output(), clean.outputBeforeOperations()[i], flushed)) {
                case Part::Inputs:
                    if (input && name == "openRead") step = isLoader ? Step::OpenLoader : Step::OpenServer;
                    if (input && name == "length") step = isLoader ? Step::LoaderLength : Step::ServerLength;
                    if (input && reads) step = isLoader ? Step::ReadLoader : Step::ReadServer;
                    break;
                case Part::Checks:
                    step = input && reads             ? Step::CheckChain
                           : isBackupName(files[i], p) ? Step::CheckBackup
                                                       : Step::CreateTarget;
                    break;
                case Part::Copy:
                    // The lengths compared before the attributes: a file that cannot be compared
                    // is not the same.
                    if (name == "copyPermissions") step = Step::SetAttributes;
                    else if (name == "flush") step = Step::FlushTarget, flushed = true;
                    else if (name == "length") step = Step::Unchecked;
                    else if (input && walksAhead(i < firstWrite, files[read] == loader, at[read], parts))
                        step = Step::ReadLink;
                    else if (input) step = isLoader ? Step::CopyLoader : Step::CopyServer;
                    else step = copyStepOnTarget(name, at[i], parts);
                    break;
                case Part::Install:
                    // Keeping the old file takes every operation, a copy of it included, up to the
                    // one that gives the new file the server's name.
                    step = name == "replace" || (name == "rename" && files[i] == target) ? Step::Install
                           : name == "flushDirectory"                                   ? Step::FlushFolder
                                                                                        : Step::KeepBackup;
                    break;
            }
        }
        steps.push_back(step);
    }
    return steps;
}

#ifndef _WIN32
std::vector<Step> systemCallSteps(const ScriptedSystemCalls& clean, const ExchangePaths& p, const CopyParts& parts) {
    const std::string folder = p.server.substr(0, p.server.rfind('/') + 1);
    const auto& calls = clean.calls();
    std::size_t firstWrite = 0;
    while (firstWrite < calls.size() && !(calls[firstWrite].file == p.target && calls[firstWrite].name == "pwrite")) {
        ++firstWrite;
    }
    std::vector<Step> steps;
    bool flushed = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const SystemCall& call = calls[i];
        const std::string& name = call.name;
        const bool isLoader = call.file == p.loader, input = isLoader || call.file == p.server;
        // The call `k` places away from this one, when it is `what` on `file` (any file when empty).
        const auto near = [&](int k, const char* what, const std::string& file = {}) {
            const std::size_t j = i + static_cast<std::size_t>(k);
            return j < calls.size() && calls[j].name == what && (file.empty() || calls[j].file == file);
        };
        // An fstat after a stat checks the open file against the stat's name.
        const bool identity = name == "fstat" && near(-1, "stat");
        const std::string& named = identity ? calls[i - 1].file : call.file;
        Step step = Step::Unchecked;  // a close; a file opened without waiting reads on as one that waits
        if (call.file == folder + "SERVER$$.LCK") {
            // Its open, its look and its lock; a second look tries again, and its removal at the
            // end is no failure.
            if (name == "open" || name == "fstat" || name == "flock") step = Step::Lock;
        } else if (name != "close" && name != "fcntl") {
            switch (partOf(clean.output(), call.printedBefore, flushed)) {
                case Part::Inputs:
                    // The folder's lock, the leftovers' looks and the identity check go unchecked.
                    if (input && (name == "open" || (name == "fstat" && near(-1, "open", call.file)))) {
                        step = isLoader ? Step::OpenLoader : Step::OpenServer;
                    } else if (input && name == "fstat" && !identity) {
                        step = isLoader ? Step::LoaderLength : Step::ServerLength;
                    } else if (input && name == "pread") {
                        step = isLoader ? Step::ReadLoader : Step::ReadServer;
                    }
                    break;
                case Part::Checks:
                    // A folder that cannot tell its longest name, the server file's flags and who may
                    // remove a name (its owner, then its folder's) tell nothing; the creation will.
                    if (input && name == "pread") step = Step::CheckChain;
                    else if (name == "pathconf" || (call.file == p.server && name == "open")) step = Step::Unchecked;
                    else if ((name == "stat" && call.file == folder) || (name == "lstat" && near(1, "stat", folder)))
                        step = Step::Unchecked;
                    else step = isBackupName(named, p) ? Step::CheckBackup : Step::CreateTarget;
                    break;
                case Part::Copy:
                    // The rest, the lengths compared before the attributes, goes unchecked: a file
                    // that cannot be compared is not the same.
                    if (name == "fchown" || name == "fchmod" || name == "copyExtendedAttributes" ||
                        (name == "fstat" && near(1, "fchown")))
                        step = Step::SetAttributes;
                    else if (name == "fsync") step = Step::FlushTarget, flushed = true;
                    else if (name == "pwrite" || name == "copyFileRange") step = copyStepOnTarget(name, call.at, parts);
                    else if (input && name == "pread" && walksAhead(i < firstWrite, isLoader, call.at, parts))
                        step = Step::ReadLink;
                    else if (input && name == "pread") step = isLoader ? Step::CopyLoader : Step::CopyServer;
                    break;
                case Part::Install:
                    // Keeping the old file takes every call, a copy of it and a checked rename included,
                    // up to the rename that gives the new file the server's name.
                    step = (name == "open" || name == "fsync") && call.file == folder ? Step::FlushFolder
                           : name == "rename" && call.file == p.target                ? Step::Install
                                                                                      : Step::KeepBackup;
                    break;
            }
        }
        steps.push_back(step);
    }
    return steps;
}
#endif

}  // namespace kedro::testing

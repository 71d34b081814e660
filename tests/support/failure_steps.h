// The steps of an exchange that a failing operation can belong to, the one message each
// must end the run with, and the step of each operation of a clean run: what the
// failure-point loops check every injected fault against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kedro {
class MemoryPlatform;
}

namespace kedro::testing {

class ScriptedSystemCalls;  // the POSIX layer's watched calls

enum class Step {
    Unchecked,     // a failure the run rightly goes on from: a close, the lock, the identity check
    Lock,          // the lock file beside the server file: opened, looked at, locked
    OpenLoader,
    OpenServer,
    LoaderLength,
    ServerLength,
    ReadLoader,
    ReadServer,
    CheckChain,    // the link chain walked over the inputs before anything is written
    CheckBackup,   // the backup's name, and the names an earlier backup could move to
    CreateTarget,
    CopyLoader,
    CopyServer,
    ReadLink,
    WriteLink,
    SetAttributes,
    FlushTarget,
    KeepBackup,
    Install,
    FlushFolder,   // the run succeeds, then warns
};

const char* stepName(Step step);

struct ExchangePaths {
    std::string loader, server, target, backup;
    std::string earlierBackup = {};  // where an earlier backup at the backup's name moves
};

// The message that a failure in `step` prints, with `reason` where the message has one and
// `name`, the name checked, for CheckBackup. Empty for the steps whose failure still ends
// in success.
std::string failureMessage(Step step, const ExchangePaths& paths, const std::string& reason,
                           const std::string& name = {});

// Where the copy's two parts begin in the inputs (the loader at 0, the server's tail at its
// OS image) and where the loader's part ends in the new file.
struct CopyParts {
    std::int64_t loaderLength = 0;
    std::int64_t tailStart = 0;
};

// The step of each operation of a clean exchange, by its number less one: of the platform
// interface on the in-memory platform (`paths` as the run shows them), of the system calls
// on the real POSIX layer.
std::vector<Step> memoryRunSteps(const MemoryPlatform& clean, const ExchangePaths& paths, const CopyParts& parts);
#ifndef _WIN32
std::vector<Step> systemCallSteps(const ScriptedSystemCalls& clean, const ExchangePaths& paths, const CopyParts& parts);
#endif

}  // namespace kedro::testing

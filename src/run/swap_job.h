// The state of one run, filled stage by stage, and what the run owns beside it.
// An exchange's stages, in order (cli/run_sequence.cpp calls them):
//   the paths taken and the platform readied for them, both inputs opened, the program's
//   own names refused (swap/own_names.h), the folder locked (swap/file_names.h) and a
//   restore's leftover settled (swap/restore_leftover.h);
//   validateFiles (checks/file_validation.h): both files' lengths and records;
//   checkVersion (checks/version_check.h): the loader fits the OS image; AskFirst where the
//     server file holds the same or a newer loader;
//   checkLinkChain (swap/chain_check.h): the chain walked; a run in place that would change
//     nothing ends here;
//   checkTargetFile (swap/target_file.h) and, after AskFirst, askToContinue
//     (checks/confirmation.h): a new file elsewhere is checked before the question, one in
//     the server file's place after it; a dry run ends here, with nothing written;
//   buildTargetFile (swap/target_file.h): the new file written, its links moved on the way;
//   relocateLinkChain (swap/link_chain.h): where the chain ended told, or the chain walked;
//   installServerFile or installOutputFile (swap/install.h).
// A caught signal ends the run between stages, before anything is created. A restore
// (swap/restore.h) is a run of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "records/records.h"
#include "run/chain_end.h"
#include "run/program_version.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace kedro {

constexpr const char* kProgramName = "KEDRO";
constexpr const char* kDefaultLoaderPath = "C:\\VXSERVER\\LOADER.EXE";
constexpr const char* kDefaultServerPath = "C:\\VXSERVER\\SERVER.EXE";

struct SwapJob {
    std::string loaderPath = kDefaultLoaderPath;
    std::string serverPath = kDefaultServerPath;  // as typed, and so shown
    // The file the server path names: where it is a symbolic link, the file it leads to,
    // which is exchanged in its own folder while the link stays.
    std::string serverFile;
    Handle loaderHandle = kNoHandle;
    Handle serverHandle = kNoHandle;
    std::int32_t loaderLength = 0;  // the lengths that file validation found
    std::int32_t serverLength = 0;
    InfoRecord loaderInfo;
    std::int32_t loaderInfoPos = 0;
    VersionRecord loaderVersion;
    InfoRecord serverInfo;
    VersionRecord serverVersion;
    bool serverHasVersion = false;
    std::string outputPath;  // empty: the new file takes the server file's place
    std::string targetPath;
    Handle targetHandle = kNoHandle;
    // Beside the server file: the backup (empty when the server file is itself one), the
    // name an earlier backup there moves to (empty when none moves), and the backup's name
    // while it is copied where it cannot be a second name of the old file.
    std::string backupPath;
    std::string earlierBackupPath;
    std::string backupCopyPath;
    bool backupIsSecondName = false;  // a stopped run left the old file's second name there
    std::int32_t shift = 0;
    // How the copy left the link chain: its links moved on the way, up to where the walk
    // ended; or not walked yet (nodes that overlap), for a walk over the written file.
    ChainEnd chainEnd = ChainEnd::NotWalked;
};

using WorkBuffer = std::array<std::uint8_t, 4096>;

// One run: the files and the console it works through, its job and its one work buffer.
struct Run {
    Platform& platform;
    Console& console;
    SwapJob job;
    WorkBuffer workBuffer{};

    // The words for what the platform found of its own, taken once: a disk image's reason
    // for the call that failed last (a damaged volume, a full drive), or the warning of its
    // commit. The front end words them; empty where the platform tells nothing more.
    std::function<std::string()> platformWords{};

    void print(std::string_view text) { console.writeText(text); }
    std::string platformSays() { return platformWords ? platformWords() : std::string(); }
    // Closes `handle` when it is open, and marks it closed.
    void closeIfOpen(Handle& handle) {
        if (handle == kNoHandle) return;
        platform.close(handle);
        handle = kNoHandle;
    }
};

// What a stage hands back to the run sequence. AskFirst: the run may go on once the user
// agrees (the version stage's answer when the server's loader is the same or newer).
// Stopped: a caught signal came while the question waited; the run ends saying nothing more.
enum class StageResult { GoOn, Failed, AskFirst, Stopped };

}  // namespace kedro

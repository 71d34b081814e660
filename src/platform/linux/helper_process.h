// A helper program this process starts itself (qemu-nbd, qemu-img), bound to it for life:
// the child asks the kernel for SIGKILL when its parent ends, then checks that the parent
// is still the one that forked it (it may have died in between), so that no helper outlives
// the run however the run ends. The break signals stay blocked in it, as in every child a
// run starts: a Ctrl-C to the process group cannot cut it off mid-write.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/linux/system_calls.h"

namespace kedro {

struct HelperLaunch {
    std::string program;                 // a path to it
    std::vector<std::string> arguments;  // its argv, argv[0] first
    int output = -1;     // standard output and errors; -1: the null device, as standard input always is
    int listening = -1;  // handed over as descriptor 3 by systemd's socket activation; -1: none
};

// Starts the helper: 0 with `child` set, or errno's number. Every call before the fork goes
// through `calls`; the child makes its own, and ends with status 127 where exec fails.
int startHelper(SystemCalls& calls, const HelperLaunch& launch, pid_t& child);
// Waits for the helper to end, through EINTR: 0 with its wait status, or errno's number.
int waitForHelper(SystemCalls& calls, pid_t child, int& status);

// The program `name` in a folder of the PATH, as this user may run it: 0 with `path`, ENOENT
// where no folder has it, or the error of a look that failed for another reason (EIO).
int programOnPath(SystemCalls& calls, const std::string& name, std::string& path);

}  // namespace kedro

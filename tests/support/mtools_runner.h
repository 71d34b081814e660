// GNU mtools, run as programs: each call an argument vector, no shell, standard input the
// null device, its output and its first error line kept. A test hands in its own runner to
// make any one call fail.
#pragma once

#include <string>
#include <vector>

namespace kedro {

struct MtoolsResult {
    int status = -1;        // the exit status; -1 when the program could not be started
    std::string output;     // what it printed on standard output
    std::string errorLine;  // the first line it printed on standard error
};

class MtoolsRunner {
public:
    virtual ~MtoolsRunner() = default;
    // `program` is an mtools program by its name ("mcopy", "mren", "mdel", "mdir", "mattrib",
    // "mshowfat"). Until the runner is confined to a folder, nothing is started.
    virtual MtoolsResult run(const std::string& program, const std::vector<std::string>& arguments);

    // From now on each program takes `home` (a folder of ours) as its home and its
    // settings from there alone; `home` must hold an empty kSettingsFile.
    void confineTo(std::string home) { home_ = std::move(home); }
    static constexpr const char* kSettingsFile = ".mtoolsrc";

private:
    std::string home_;
};

// The whole environment an mtools program gets when confined to `home`, as NAME=VALUE.
std::vector<std::string> mtoolsEnvironment(const std::string& home);

// Whether the mtools programs are on the PATH.
bool mtoolsInstalled();

}  // namespace kedro

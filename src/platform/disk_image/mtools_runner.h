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
    // `program` is "mcopy", "mren", "mdel", "mdir" or "mattrib".
    virtual MtoolsResult run(const std::string& program, const std::vector<std::string>& arguments);
};

// Whether the mtools programs are on the PATH.
bool mtoolsInstalled();

}  // namespace kedro

// Runs a program as a user would: in a folder, with given standard input, its standard
// output captured byte for byte.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kedro::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string output;
    std::string errors;  // standard error, when ProcessOptions::captureErrors
};

struct ProcessOptions {
    bool closedInput = false;  // standard input closed, as `<&-` leaves it
    int user = -1, group = -1;  // a user and group to run as (when run as root)
    bool errorsInOutput = false;  // standard error goes where standard output goes
    bool captureErrors = false;   // standard error is kept in ProcessResult::errors
    std::string outputFile;       // standard output goes to this file (/dev/full) instead
    bool closedOutput = false;    // standard output closed, as `>&-` leaves it
    std::vector<std::string> environment{};  // NAME=VALUE each, set over the test's own
};

// Standard input is a pipe that holds `input` and then ends.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& folder, const std::string& input = "", const ProcessOptions& options = {});

// Starts the program with no input and its output in a pipe; finish() waits for it.
struct StartedProcess {
    int pid = -1;
    int output = -1;
    int input = -1;     // the write end of its standard input, where the test holds it open
    std::string shown{};  // what waitForOutput() has read so far
    // Reads the output until `text` has shown: false when the output ends first.
    bool waitForOutput(const std::string& text);
    ProcessResult finish();  // the output from its start, `shown` included
};
StartedProcess startProcess(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& folder);
// Starts the program with its standard input a pipe that holds nothing and stays open until
// finish() has read the output to its end, and with `environment` (NAME=VALUE each) set over its own.
StartedProcess startWaitingProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& folder, const std::vector<std::string>& environment);

// `sleep 30` with the file at `path` open (with `flags`) as its descriptor 3, as a program
// that takes no lock (DOSBox) holds an image it has mounted; ended with the holder.
struct FileHolder {
    int pid = -1;
    FileHolder(const std::string& path, int flags);
    ~FileHolder();
    FileHolder(const FileHolder&) = delete;
    FileHolder& operator=(const FileHolder&) = delete;
};

// A fresh empty folder under the system's temporary folder, removed by the destructor.
struct TempFolder {
    std::string path;
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string readWholeFile(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace kedro::testing

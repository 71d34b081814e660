// A sample pair in a temporary folder of its own, for runs of the binary there: the loader
// at LOADER.EXE, the server at `serverName` (its folder made), and the new server file a
// run must leave.
#pragma once

#include <string>
#include <vector>

#include "sample_maker/sample_maker.h"
#include "support/process.h"

namespace kedro::testing {

inline std::string asText(const samples::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct SampleFolder {
    TempFolder folder;
    samples::LoaderSample loader;
    samples::ServerSample server;
    samples::Bytes loaderBytes, serverBytes;
    std::string serverName = "SERVER.EXE";  // in the folder, perhaps in a folder of its own

    // Makes both samples as set up and writes them.
    void write();
    // `program` run in the folder, with no input.
    ProcessResult runIn(const std::string& program, const std::vector<std::string>& arguments,
                        const ProcessOptions& options = {}) const;
    // The file at `name` in the folder, whole.
    std::string text(const std::string& name) const { return readWholeFile(folder / name); }
    // The new server file an exchange of the pair must write.
    std::string newServer() const;
};

}  // namespace kedro::testing

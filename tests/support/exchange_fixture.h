// What the tests share: sample pairs placed on an in-memory platform, the model of the
// new server file that an exchange must write, and the texts of a clean run.
#pragma once

#include <functional>

#include <string>
#include <vector>

#include "cli/inspection.h"
#include "cli/options.h"
#include "cli/run_sequence.h"
#include "platform/system/system_platform.h"
#include "support/memory_platform.h"
#include "sample_maker/sample_maker.h"

namespace kedro::testing {

using samples::Bytes;
using samples::LoaderSample;
using samples::ServerSample;

inline const std::string kLoader = "C:\\VXSERVER\\LOADER.EXE";
inline const std::string kServer = "C:\\VXSERVER\\SERVER.EXE";
inline const std::string kTarget = "C:\\VXSERVER\\SERVER$$.SWP";
inline const std::string kBackup = "C:\\VXSERVER\\SERVER.OLD";

// The little-endian 32-bit number at `position` of a sample's bytes, read here and not by
// the program's own reader.
std::uint32_t le32At(const Bytes& bytes, std::size_t position);

// The new server file as it must be: the loader with its record rewritten, then the
// server's tail with every link of the chain moved.
Bytes expectedTarget(const LoaderSample& loader, const ServerSample& server);

std::string pathsShown(const std::string& server = kServer, const std::string& loader = kLoader);
std::string successText(const std::string& loaderName = "LOADER.EXE", const std::string& serverBase = "SERVER");
inline constexpr const char* kInstalling = "  Installing new loader file...Please wait";
// The two lines that give both files' type strings (quoted as shown) and loader levels, as
// the refusals and the warning that compare the files show them; the samples' by default.
std::string typesAndLevels(const std::string& loaderLevel = "2", const std::string& serverLevel = "1",
                           const std::string& loaderType = "\"DOS/V Loader\"",
                           const std::string& serverType = "\"DOS/V Loader\"");
// The warning, the types and levels, and the question, as a run that asks shows them.
std::string questionAsked(const std::string& loaderLevel = "2", const std::string& serverLevel = "2");
// What follows the question when the answer is no.
inline const std::string kTerminatedByUser = "\n\n  Program terminated by user.\n";

// Whole runs over an in-memory platform, which is its own console too.
inline int runExchange(MemoryPlatform& platform, const std::vector<std::string>& arguments,
                       const RunSettings& settings = {}) {
    return kedro::runExchange(platform, platform, arguments, settings);
}
inline int runRestore(MemoryPlatform& platform, const std::vector<std::string>& arguments) {
    return kedro::runRestore(platform, platform, arguments);
}
// Disk images are served as the program on this system serves them.
inline int runCommandLine(MemoryPlatform& platform, const std::vector<std::string>& arguments) {
    return kedro::runCommandLine(platform, platform, arguments, systemDiskImages());
}
inline int inspectFiles(MemoryPlatform& platform, const std::vector<std::string>& arguments) {
    return kedro::inspectFiles(platform, platform, arguments);
}

// A sample pair on an in-memory platform, at the default paths.
struct Exchange {
    LoaderSample loader;
    ServerSample server;
    MemoryPlatform platform;
    Bytes loaderBytes, serverBytes;
    std::function<void(Bytes&)> editLoader;  // changes the loader file's bytes once made
    std::function<void(Bytes&)> editServer;  // changes the server file's bytes once made

    void place();                           // writes both files onto the platform
    int run(std::vector<std::string> arguments = {});  // places, then runs
    std::string output() const { return platform.output(); }
};

// An operation of a run, told by what it is rather than by how many came before it.
struct Operation {
    std::string name;            // "read", "write", "flush", ...
    std::string file = {};       // the file it concerns, as the run names it; empty: any
    std::int64_t at = -1;        // the file position it begins at; -1: any
    std::string printedBefore = {};  // a text the run has printed before it; empty: any
};

// The number (from 1) of the first such operation in a clean run of the default pair.
std::size_t operationInCleanRun(const Operation& operation);
// The same in a clean run of an exchange set up by `setUp`.
std::size_t operationInCleanRun(const Operation& operation, const std::function<void(Exchange&)>& setUp);

}  // namespace kedro::testing

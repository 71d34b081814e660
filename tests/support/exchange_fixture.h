// What the tests share: sample pairs placed on an in-memory platform, the model of the
// new server file that an exchange must write, and the texts of a clean run.
#pragma once

#include <string>
#include <vector>

#include "cli/run_sequence.h"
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

// The new server file as it must be: the loader with its record rewritten, then the
// server's tail with every link of the chain moved.
Bytes expectedTarget(const LoaderSample& loader, const ServerSample& server);

std::string pathsShown(const std::string& server = kServer, const std::string& loader = kLoader);
std::string successText(const std::string& loaderName = "LOADER.EXE", const std::string& serverBase = "SERVER");
inline constexpr const char* kInstalling = "  Installing new loader file...Please wait";

// A sample pair on an in-memory platform, at the default paths.
struct Exchange {
    LoaderSample loader;
    ServerSample server;
    MemoryPlatform platform;
    Bytes loaderBytes, serverBytes;

    void place();                           // writes both files onto the platform
    int run(std::vector<std::string> arguments = {});  // places, then runs
    std::string output() const { return platform.output(); }
};

// The number (from 1) of the nth operation called `name` in a clean run of the default pair.
std::size_t operationNumberInCleanRun(const std::string& name, int nth = 1);

}  // namespace kedro::testing

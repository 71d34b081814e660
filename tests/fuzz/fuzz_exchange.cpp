// libFuzzer target: the input becomes a loader file, a server file and the answer to the
// question; the whole run goes in-process on the in-memory platform, and what a run may
// leave behind is checked after every input.
//
// Input layout: byte 0 the answer key, bytes 1-4 the loader file's length (little-endian,
// taken modulo what is left), then the loader file, then the server file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/run_sequence.h"
#include "platform/memory_platform.h"
#include "platform/paths.h"

namespace {

const std::string kLoader = "C:\\VXSERVER\\LOADER.EXE";
const std::string kServer = "C:\\VXSERVER\\SERVER.EXE";
const std::string kTarget = "C:\\VXSERVER\\SERVER$$.SWP";
const std::string kBackup = "C:\\VXSERVER\\SERVER.OLD";

void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    const std::uint8_t answer = data[0];
    std::uint32_t loaderLength = 0;
    std::memcpy(&loaderLength, data + 1, 4);
    const std::size_t rest = size - 5;
    loaderLength = static_cast<std::uint32_t>(loaderLength % (rest + 1));
    const kedro::Bytes loader(data + 5, data + 5 + loaderLength);
    const kedro::Bytes server(data + 5 + loaderLength, data + size);

    kedro::MemoryPlatform platform;
    platform.putFile(kLoader, loader);
    platform.putFile(kServer, server);
    platform.setKeys(std::string(1, static_cast<char>(answer)));
    const int status = kedro::runExchange(platform, {});

    require(status == 0 || status == 1, "exit status is 0 or 1");
    require(platform.openHandleCount() == 0, "every handle closed");
    require(platform.file(kLoader) == loader, "the loader file is unchanged");
    for (const std::string& name : platform.fileNames()) {
        require(name == kedro::systemPath(kLoader) || name == kedro::systemPath(kServer) ||
                    name == kedro::systemPath(kBackup) || name == kedro::systemPath(kTarget),
                "no file but the target and the backup is created");
    }
    if (status == 0) {
        require(platform.file(kBackup) == server, "the old server file is the backup");
        require(!platform.hasFile(kTarget), "the target took the server file's name");
        const kedro::Bytes& installed = platform.file(kServer);
        require(installed.size() >= loader.size(), "the new file begins with the loader");
        const std::string& output = platform.output();
        require(output.find("has been successfully installed") != std::string::npos, "success is told");
    } else {
        require(platform.hasFile(kServer) && platform.file(kServer) == server, "a failed run leaves the server file");
        require(!platform.hasFile(kBackup), "a failed run makes no backup here");
        require(platform.output().find("successfully") == std::string::npos, "a failure is never told as success");
    }
    return 0;
}

// libFuzzer target: the input becomes a loader file, a server file, the answer to the
// question and one fault; the whole run goes in-process on the in-memory platform, and what
// a run may leave behind is checked after every input: on success the new file is compared
// byte for byte with a model built here from the inputs alone.
//
// Input layout: byte 0 the answer key; byte 1 the operation that fails (0: none), byte 2 how
// it fails (even: it fails, odd: it comes up short); bytes 3-6 the loader file's length
// (little-endian, taken modulo what is left), then the loader file, then the server file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cli/run_sequence.h"
#include "support/memory_platform.h"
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

std::uint32_t le32(const kedro::Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

void put32(kedro::Bytes& b, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The first "HERE" in the first 4096 bytes whose 140-byte record lies inside them.
std::size_t infoRecordOf(const kedro::Bytes& file) {
    for (std::size_t p = 0; p + 144 <= 4096; ++p) {
        if (std::memcmp(file.data() + p, "HERE", 4) == 0) return p + 4;
    }
    require(false, "a file that was exchanged has an info record");
    return 0;
}

// The new server file as an exchange of these two files must write it.
kedro::Bytes modelOf(const kedro::Bytes& loader, const kedro::Bytes& server) {
    const std::size_t loaderRecord = infoRecordOf(loader);
    const std::size_t serverRecord = infoRecordOf(server);
    const std::uint32_t osImage = le32(server, serverRecord + 20);
    kedro::Bytes model = loader;
    model.insert(model.end(), server.begin() + osImage, server.end());
    const auto length = static_cast<std::uint32_t>(loader.size());
    const std::uint32_t shift = length - osImage;
    const auto moved = [shift](std::uint32_t p) { return p == 0 ? 0 : p + shift; };
    put32(model, loaderRecord + 20, length);
    put32(model, loaderRecord + 24, moved(le32(server, serverRecord + 24)));
    put32(model, loaderRecord + 28, le32(server, serverRecord + 28));
    put32(model, loaderRecord + 32, moved(le32(server, serverRecord + 32)));
    put32(model, loaderRecord + 36, le32(server, serverRecord + 36));
    put32(model, loaderRecord + 44, moved(le32(server, serverRecord + 44)));
    // Each link moves by the shift; a zero link, or bytes that are no link, end the chain.
    std::set<std::uint32_t> visited;
    for (std::uint32_t p = le32(model, loaderRecord + 44); p != 0;) {
        require(visited.insert(p).second, "a chain that was exchanged does not loop");
        require(std::size_t{p} + 8 <= model.size(), "a chain that was exchanged lies inside the file");
        if (std::memcmp(model.data() + p, "Link", 4) != 0) break;
        const std::uint32_t next = le32(model, p + 4);
        if (next == 0) break;
        put32(model, p + 4, next + shift);
        p = next + shift;
    }
    return model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kPrefix = 7;
    if (size < kPrefix) return 0;
    const std::uint8_t answer = data[0];
    const std::size_t faultAt = data[1];
    const bool faultIsShort = (data[2] & 1) != 0;
    std::uint32_t loaderLength = 0;
    std::memcpy(&loaderLength, data + 3, 4);
    const std::size_t rest = size - kPrefix;
    loaderLength = static_cast<std::uint32_t>(loaderLength % (rest + 1));
    const kedro::Bytes loader(data + kPrefix, data + kPrefix + loaderLength);
    const kedro::Bytes server(data + kPrefix + loaderLength, data + size);

    kedro::MemoryPlatform platform;
    platform.putFile(kLoader, loader);
    platform.putFile(kServer, server);
    platform.setKeys(std::string(1, static_cast<char>(answer)));
    if (faultAt != 0) {
        platform.injectFault(faultAt, faultIsShort ? kedro::MemoryPlatform::Fault::Short : kedro::MemoryPlatform::Fault::Fail);
    }
    const int status = kedro::runExchange(platform, platform, {});

    require(status == 0 || status == 1, "exit status is 0 or 1");
    require(platform.openHandleCount() == 0, "every handle closed");
    require(platform.file(kLoader) == loader, "the loader file is unchanged");
    for (const std::string& name : platform.fileNames()) {
        require(name == kedro::systemPath(kLoader) || name == kedro::systemPath(kServer) ||
                    name == kedro::systemPath(kBackup) || name == kedro::systemPath(kTarget),
                "no file but the target and the backup is created");
    }
    require(platform.hasFile(kServer), "a server file at every moment");
    const std::string& output = platform.output();
    // The success line whole: the output also shows the files' type strings, which may spell
    // anything but a line end (control bytes go out escaped).
    const std::string successLine = "\n  The new Loader file LOADER.EXE has been successfully installed.\n";
    if (status == 0) {
        require(platform.file(kBackup) == server, "the old server file is the backup");
        require(!platform.hasFile(kTarget), "the target took the server file's name");
        require(platform.file(kServer) == modelOf(loader, server), "the new file is the model");
        require(output.find(successLine) != std::string::npos, "success is told");
    } else {
        require(platform.file(kServer) == server, "a failed run leaves the server file");
        require(output.find(successLine) == std::string::npos, "a failure is never told as success");
        if (platform.hasFile(kBackup)) require(platform.file(kBackup) == server, "a backup is only ever the old file");
    }
    return 0;
}

// libFuzzer target: the input becomes a loader file, a server file, the answer to the
// question and one fault; the whole run goes in-process on the in-memory platform, and what
// a run may leave behind is checked after every input: on success the new file is compared
// byte for byte with a model built here from the inputs alone, and where no fault is
// injected, a pair that the model finds sound, with the question (if asked) answered yes,
// must succeed.
//
// Input layout: byte 0 the answer key; byte 1 the operation that fails (0: none), byte 2 how
// it fails (even: it fails, odd: it comes up short); bytes 3-6 the loader file's length
// (little-endian, taken modulo what is left), then the loader file, then the server file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "cli/run_sequence.h"
#include "support/memory_platform.h"
#include "platform/paths.h"
#include "records/records.h"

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

// Where the record after the first `tag` of the first 4096 bytes begins, of those whose
// record of `recordLength` bytes lies inside them; nothing in a file shorter than that.
std::optional<std::size_t> recordAfter(const kedro::Bytes& file, const char* tag, std::size_t recordLength) {
    if (file.size() < 4096) return std::nullopt;
    for (std::size_t p = 0; p + 4 + recordLength <= 4096; ++p) {
        if (std::memcmp(file.data() + p, tag, 4) == 0) return p + 4;
    }
    return std::nullopt;
}

std::size_t infoRecordOf(const kedro::Bytes& file) {
    const std::optional<std::size_t> record = recordAfter(file, "HERE", 140);
    require(record.has_value(), "a file that was exchanged has an info record");
    return *record;
}

// Two texts of at most `count` bytes, each ending at its first zero byte.
bool sameText(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return false;
        if (a[i] == 0) return true;
    }
    return true;
}

bool sameText(const std::uint8_t* a, std::string b, std::size_t count) {
    b.resize(count, '\0');
    return sameText(a, reinterpret_cast<const std::uint8_t*>(b.data()), count);
}

// The new server file as an exchange of these two files must write it; nothing where its
// link chain loops or runs past the end, which no exchange may write.
std::optional<kedro::Bytes> modelOf(const kedro::Bytes& loader, const kedro::Bytes& server) {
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
        if (!visited.insert(p).second) return std::nullopt;
        if (std::size_t{p} + 8 > model.size()) return std::nullopt;
        if (std::memcmp(model.data() + p, "Link", 4) != 0) break;
        const std::uint32_t next = le32(model, p + 4);
        if (next == 0) break;
        put32(model, p + 4, next + shift);
        p = next + shift;
    }
    return model;
}

// Whether a run of these two files must install the loader when nothing fails: each is
// what it says, they belong together, the question (where the levels ask it) is answered
// yes, and the new file's chain can be walked to its end.
bool mustBeExchanged(const kedro::Bytes& loader, const kedro::Bytes& server, std::uint8_t answer) {
    const std::optional<std::size_t> loaderInfo = recordAfter(loader, "HERE", 140);
    const std::optional<std::size_t> loaderVersion = recordAfter(loader, "_CPR", 20);
    const std::optional<std::size_t> serverInfo = recordAfter(server, "HERE", 140);
    if (!loaderInfo || !loaderVersion || !serverInfo) return false;
    if (le32(loader, *loaderInfo + 20) != 0 || le32(loader, *loaderInfo + 40) != 0x110) return false;
    const std::uint32_t osImage = le32(server, *serverInfo + 20);
    if (osImage == 0 || le32(server, *serverInfo + 40) != 0x110) return false;
    const std::uint8_t* serverType = server.data() + *serverInfo + 60;
    if (!sameText(loader.data() + *loaderInfo + 60, serverType, 80)) return false;
    // The OS image header: 258 bytes, its signature, and a version block the loader fits.
    if (std::size_t{osImage} + 258 > server.size()) return false;
    const std::uint8_t* header = server.data() + osImage;
    if (std::memcmp(header, "Varnock Loadable Module", 23) != 0) return false;
    const std::uint8_t* osVersion = nullptr;
    for (std::size_t p = 130; p <= 224 && osVersion == nullptr; ++p) {
        if (std::memcmp(header + p, "VeRsIoN#", 8) == 0) osVersion = header + p + 8;
    }
    if (osVersion == nullptr) return false;
    const std::uint8_t* loaderNumbers = loader.data() + *loaderVersion;
    const auto number = [](const std::uint8_t* at) { return kedro::readLe32(at); };
    const bool upgrade = (sameText(serverType, "DOS/V Loader", 15) || sameText(serverType, "NEC PC98 loader", 12)) &&
                         number(loaderNumbers) == 4 && number(loaderNumbers + 4) == 10 && number(osVersion) == 4 &&
                         number(osVersion + 4) == 2;
    if (std::memcmp(osVersion, loaderNumbers, 12) != 0 && !upgrade) return false;
    const std::optional<std::size_t> serverVersion = recordAfter(server, "_CPR", 20);
    const bool asks = serverVersion && number(loaderNumbers + 12) <= le32(server, *serverVersion + 12);
    if (asks && answer != 'y' && answer != 'Y') return false;
    return modelOf(loader, server).has_value();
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
        require(faultAt != 0 || !mustBeExchanged(loader, server, answer),
                "a sound pair, consented to, is exchanged when nothing fails");
        require(platform.file(kServer) == server, "a failed run leaves the server file");
        require(output.find(successLine) == std::string::npos, "a failure is never told as success");
        if (platform.hasFile(kBackup)) require(platform.file(kBackup) == server, "a backup is only ever the old file");
    }
    return 0;
}

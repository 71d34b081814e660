// Writes synthetic loader and server files from the record layouts, for tests, the
// fuzzer's seeds, the benchmark and the demonstration run. Every byte is made here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kedro::samples {

using Bytes = std::vector<std::uint8_t>;

struct Version {
    std::uint32_t major = 4, minor = 10, revision = 0;
};

struct LoaderSample {
    std::string typeString = "DOS/V Loader";
    Version version;
    std::uint32_t loaderLevel = 2;
    std::uint32_t swapFormat = 0x110;
    std::uint32_t osImageOffset = 0;  // a loader file holds 0
    std::size_t herePosition = 64;    // where the "HERE" tag lies
    std::optional<std::size_t> cprPosition = 512;  // "_CPR" tag, or none
    std::size_t length = 6000;
};

struct ServerSample {
    std::string typeString = "DOS/V Loader";
    std::uint32_t swapFormat = 0x110;
    std::size_t herePosition = 100;
    std::optional<std::size_t> cprPosition = 700;
    Version loaderVersion;  // of the loader part inside the server file
    std::uint32_t loaderLevel = 1;

    std::uint32_t osImageOffset = 5000;  // the old loader part's length
    std::size_t tailLength = 9000;       // OS image and data, from osImageOffset to the end
    bool signature = true;
    std::optional<std::size_t> versionBlockPosition = 160;  // within the OS image header
    Version osVersion;

    // Positions of the link nodes, as offsets from osImageOffset; each node points at the
    // next one, the last at `lastNext` (absolute; 0 by default).
    std::vector<std::uint32_t> linkNodes{300, 2000, 7000};
    std::optional<std::uint32_t> lastNext;
    std::optional<std::uint32_t> linkChainHead;  // absolute; defaults to the first node or 0

    std::optional<std::uint32_t> relocOffset1, relocOffset2;  // absolute; default inside the tail
    std::uint32_t plainValue1 = 0x11223344, plainValue2 = 0x55667788;

    std::uint32_t absolute(std::uint32_t offsetInTail) const { return osImageOffset + offsetInTail; }
    std::uint32_t defaultRelocOffset1() const { return absolute(40); }
    std::uint32_t defaultRelocOffset2() const { return absolute(80); }
};

// A byte pattern that can never spell one of the tags.
void fill(Bytes& bytes, std::size_t from, std::size_t to, std::uint8_t seed);

// Positions for `links` nodes of a chain, as offsets from osImageOffset, behind the OS image
// header: `step` bytes apart, or spread evenly over the tail when `step` is 0. They come in the
// order the chain visits them (ServerSample::linkNodes): file order, or, with a seed, the same
// nodes in a random order, the same for the same seed. Throws when the tail has no room.
std::vector<std::uint32_t> chainNodes(std::size_t tailLength, std::size_t links, std::size_t step,
                                      std::optional<std::uint32_t> shuffleSeed);

Bytes makeLoader(const LoaderSample& sample);
Bytes makeServer(const ServerSample& sample);

void putLe32(Bytes& bytes, std::size_t position, std::uint32_t value);
void putText(Bytes& bytes, std::size_t position, const std::string& text);

bool writeFile(const std::string& path, const Bytes& bytes);

}  // namespace kedro::samples

/*
 * Builds loader and server files in memory as byte vectors and writes them to disk. Each maker
 * first covers the whole buffer with filler, then overwrites chosen positions with tags and
 * little-endian fields, so the fill has to come first. chainNodes works out link positions
 * relative to the OS image, and a caller stores them in the sample before makeServer turns them
 * into absolute file offsets. Impossible layouts surface as exceptions, whereas a failed write is
 * reported through a bool.
 */
#include "sample_maker.h"

#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>

namespace kedro::samples {

namespace {

void need(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(what);
}

void putInfoRecord(Bytes& bytes, std::size_t tagPosition, const std::string& type, std::uint32_t osImageOffset,
                   std::uint32_t swapFormat) {
    // Checked before anything is written, because the zeroing loop below indexes without bounds
    // checks. The 140 bytes end with the type field: a tag at 64 puts the record at 68 and the
    // field at 128 to 207, so the file needs at least 208 bytes.
    need(tagPosition + 4 + 140 <= bytes.size(), "HERE record past the end of the file");
    putText(bytes, tagPosition, "HERE");
    const std::size_t record = tagPosition + 4;
    putLe32(bytes, record + 20, osImageOffset);
    putLe32(bytes, record + 40, swapFormat);
    // The type string field: the text, then zero bytes.
    for (std::size_t i = 0; i < 80; ++i) bytes[record + 60 + i] = 0;
    // A text of exactly 80 bytes passes and leaves no terminating zero.
    need(type.size() <= 80, "type string longer than 80");
    putText(bytes, record + 60, type);
}

void putVersionRecord(Bytes& bytes, std::size_t tagPosition, const Version& version, std::uint32_t level) {
    need(tagPosition + 4 + 20 <= bytes.size(), "_CPR record past the end of the file");
    putText(bytes, tagPosition, "_CPR");
    putLe32(bytes, tagPosition + 4, version.major);
    putLe32(bytes, tagPosition + 8, version.minor);
    putLe32(bytes, tagPosition + 12, version.revision);
    putLe32(bytes, tagPosition + 16, level);
}

}  // namespace

void fill(Bytes& bytes, std::size_t from, std::size_t to, std::uint8_t seed) {
    // Neighbouring bytes differ by 7, which no tag's letters do.
    for (std::size_t i = from; i < to; ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
}

// Lowest byte first: 0x11223344 is stored as 44 33 22 11. A position past the end throws
// std::out_of_range, as in putText.
void putLe32(Bytes& bytes, std::size_t position, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) bytes.at(position + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

void putText(Bytes& bytes, std::size_t position, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) bytes.at(position + i) = static_cast<std::uint8_t>(text[i]);
}

std::vector<std::uint32_t> chainNodes(std::size_t tailLength, std::size_t links, std::size_t step,
                                      std::optional<std::uint32_t> shuffleSeed) {
    const std::size_t header = 512;
    if (links == 0) return {};
    // Guards the unsigned subtraction, which would wrap to a huge room for a tail shorter than the
    // header.
    const std::size_t room = tailLength > header ? tailLength - header : 0;
    if (step == 0) step = room / links;
    // A node takes 8 bytes, the "Link" tag and the next offset, so a smaller step would overlap.
    // The upper bound keeps the last node inside the tail: with 600 bytes the room is 88, which
    // takes 11 links at step 8, but 12 give 88 / 12 = 7 and are refused.
    need(step >= 8 && step <= room / links, "the tail is too short for the links");
    std::vector<std::uint32_t> nodes(links);
    for (std::size_t i = 0; i < links; ++i) nodes[i] = static_cast<std::uint32_t>(header + i * step);
    if (!shuffleSeed) return nodes;
    // Fisher-Yates with the engine's own numbers, so that a seed gives the same chain everywhere.
    std::mt19937 engine(*shuffleSeed);
    // The index drawn lies in 0 to i, so a node may stay put. Standard distributions may give
    // different numbers in different libraries; the plain remainder does not.
    for (std::size_t i = links - 1; i > 0; --i) std::swap(nodes[i], nodes[engine() % (i + 1)]);
    return nodes;
}

Bytes makeLoader(const LoaderSample& sample) {
    Bytes bytes(sample.length);
    fill(bytes, 0, bytes.size(), 0x21);
    putInfoRecord(bytes, sample.herePosition, sample.typeString, sample.osImageOffset, sample.swapFormat);
    if (sample.cprPosition) putVersionRecord(bytes, *sample.cprPosition, sample.version, sample.loaderLevel);
    return bytes;
}

Bytes makeServer(const ServerSample& sample) {
    Bytes bytes(static_cast<std::size_t>(sample.osImageOffset) + sample.tailLength);
    fill(bytes, 0, sample.osImageOffset, 0x35);
    fill(bytes, sample.osImageOffset, bytes.size(), 0x4c);
    putInfoRecord(bytes, sample.herePosition, sample.typeString, sample.osImageOffset, sample.swapFormat);
    const std::size_t record = sample.herePosition + 4;
    putLe32(bytes, record + 24, sample.relocOffset1.value_or(sample.defaultRelocOffset1()));
    putLe32(bytes, record + 28, sample.plainValue1);
    putLe32(bytes, record + 32, sample.relocOffset2.value_or(sample.defaultRelocOffset2()));
    putLe32(bytes, record + 36, sample.plainValue2);
    // An empty chain has head 0, the same value that ends a walk.
    const std::uint32_t firstNode = sample.linkNodes.empty() ? 0 : sample.absolute(sample.linkNodes.front());
    putLe32(bytes, record + 44, sample.linkChainHead.value_or(firstNode));
    if (sample.cprPosition) putVersionRecord(bytes, *sample.cprPosition, sample.loaderVersion, sample.loaderLevel);

    const std::size_t image = sample.osImageOffset;
    // A shorter tail keeps its filler here, whatever the sample asks for.
    if (sample.tailLength >= 258) {
        if (sample.signature) putText(bytes, image, "Varnock Loadable Module");
        if (sample.versionBlockPosition) {
            const std::size_t block = image + *sample.versionBlockPosition;
            putText(bytes, block, "VeRsIoN#");
            putLe32(bytes, block + 8, sample.osVersion.major);
            putLe32(bytes, block + 12, sample.osVersion.minor);
            putLe32(bytes, block + 16, sample.osVersion.revision);
        }
    }
    // With the default sample the head is 5300, and the nodes at 5300, 7000 and 12000 hold 7000,
    // 12000 and 0.
    for (std::size_t i = 0; i < sample.linkNodes.size(); ++i) {
        const std::size_t node = sample.absolute(sample.linkNodes[i]);
        const std::uint32_t next = i + 1 < sample.linkNodes.size() ? sample.absolute(sample.linkNodes[i + 1])
                                                                    : sample.lastNext.value_or(0);
        putText(bytes, node, "Link");
        putLe32(bytes, node + 4, next);
    }
    return bytes;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace kedro::samples

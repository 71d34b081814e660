// The 512-byte footer of a VHD, which a fixed VHD has at its end and a dynamic VHD at its
// end and, as a copy, at its start: big-endian fields, and a checksum that is the one's
// complement of the sum of every other byte (as in the dynamic header).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kedro {

struct VhdFooter {
    static constexpr std::size_t kSize = 512;
    static constexpr std::uint32_t kFixed = 2, kDynamic = 3;

    std::string bytes;
    bool hasCookie() const { return bytes.size() == kSize && bytes.compare(0, 8, "conectix") == 0; }
    std::uint64_t dataOffset() const;   // of the dynamic header
    std::uint64_t currentSize() const;  // the disk's size in bytes
    std::uint32_t diskType() const;
    std::string uniqueId() const { return bytes.substr(68, 16); }
};

// Whether the checksum at `checksumAt` in `bytes` matches the other bytes.
bool vhdChecksumHolds(const std::string& bytes, std::size_t checksumAt);

}  // namespace kedro

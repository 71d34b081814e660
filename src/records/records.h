// The records that loader and server files carry, held as their exact bytes with
// little-endian 32-bit fields read and written in place, whatever the host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kedro {

constexpr std::size_t kHeaderBlockSize = 4096;
constexpr std::size_t kOsKpxHeaderSize = 258;
constexpr std::uint32_t kSwapFormat = 0x110;

std::uint32_t readLe32(const std::uint8_t* bytes);
void writeLe32(std::uint8_t* bytes, std::uint32_t value);

template <std::size_t Size>
struct RecordBytes {
    std::array<std::uint8_t, Size> bytes{};
    std::uint32_t field(std::size_t offset) const { return readLe32(bytes.data() + offset); }
    void setField(std::size_t offset, std::uint32_t value) { writeLe32(bytes.data() + offset, value); }
};

// 140 bytes after the tag "HERE".
struct InfoRecord : RecordBytes<140> {
    static constexpr std::string_view kTag = "HERE";
    static constexpr std::size_t kOsImageOffset = 20, kRelocOffset1 = 24, kPlainValue1 = 28, kRelocOffset2 = 32,
                                 kPlainValue2 = 36, kSwapFormatField = 40, kLinkChainHead = 44, kLoaderTypeString = 60,
                                 kLoaderTypeStringSize = 80;
    std::uint32_t osImageOffset() const { return field(kOsImageOffset); }
    std::uint32_t relocOffset1() const { return field(kRelocOffset1); }
    std::uint32_t plainValue1() const { return field(kPlainValue1); }
    std::uint32_t relocOffset2() const { return field(kRelocOffset2); }
    std::uint32_t plainValue2() const { return field(kPlainValue2); }
    std::uint32_t swapFormat() const { return field(kSwapFormatField); }
    std::uint32_t linkChainHead() const { return field(kLinkChainHead); }
    const std::uint8_t* loaderTypeString() const { return bytes.data() + kLoaderTypeString; }
};

// 20 bytes after the tag "_CPR".
struct VersionRecord : RecordBytes<20> {
    static constexpr std::string_view kTag = "_CPR";
    static constexpr std::size_t kMajor = 0, kMinor = 4, kRevision = 8, kLoaderLevel = 12;
    std::uint32_t major() const { return field(kMajor); }
    std::uint32_t minor() const { return field(kMinor); }
    std::uint32_t revision() const { return field(kRevision); }
    std::uint32_t loaderLevel() const { return field(kLoaderLevel); }
};

// The 20-byte block in the OS image header: "VeRsIoN#", then major, minor, revision.
struct VersionBlock {
    static constexpr std::string_view kTag = "VeRsIoN#";
    static constexpr std::size_t kSize = 20, kFirstPosition = 130, kLastPosition = 224;
};

// The first bytes of the OS image.
struct OSKPXHeader {
    static constexpr std::string_view kSignature = "Varnock Loadable Module";
    std::array<std::uint8_t, kOsKpxHeaderSize> bytes{};
};

// 8 bytes in the OS image part: "Link", then the position of the next node.
struct LinkNode {
    static constexpr std::string_view kTag = "Link";
    static constexpr std::size_t kSize = 8, kNext = 4;
};

// Position of the first tag in the block whose whole record lies inside it as well.
std::optional<std::size_t> findRecordTag(std::span<const std::uint8_t> block, std::string_view tag,
                                         std::size_t recordLength);

// Finds the tag and copies the record after it; gives the tag's position.
template <typename Record>
std::optional<std::size_t> findRecord(std::span<const std::uint8_t> block, Record& record) {
    const auto tagPosition = findRecordTag(block, Record::kTag, record.bytes.size());
    if (tagPosition) {
        const auto* start = block.data() + *tagPosition + Record::kTag.size();
        std::copy(start, start + record.bytes.size(), record.bytes.begin());
    }
    return tagPosition;
}

// Position of the first version block tag, at header positions 130 to 224.
std::optional<std::size_t> findVersionBlock(const OSKPXHeader& header);

bool hasSignature(const OSKPXHeader& header);

// Text comparison over at most `count` characters, ending at the first zero byte (which
// takes part): a text that ends earlier than the other is not equal to it.
bool textEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t count);
bool textEqual(const std::uint8_t* a, std::string_view b, std::size_t count);

bool loaderTypesMatch(const InfoRecord& a, const InfoRecord& b);

}  // namespace kedro

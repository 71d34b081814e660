/*
 * Finds tagged records in raw blocks and compares the text they hold, byte by byte, so host byte
 * order and alignment don't matter. The finders give the position of the tag itself; findRecord
 * adds the tag's length to it before copying the record. RecordBytes reaches its fields through
 * the two Le32 functions, which need four bytes at the pointer.
 */
#include "records/records.h"

#include <cstring>

namespace kedro {

std::uint32_t readLe32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
           (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Lowest byte first: 0x110 is stored as 10 01 00 00.
void writeLe32(std::uint8_t* bytes, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<std::size_t> findRecordTag(std::span<const std::uint8_t> block, std::string_view tag,
                                         std::size_t recordLength) {
    // For an InfoRecord this is 4 + 140 = 144, so the last start tried in a 4096-byte block is
    // 3952.
    const std::size_t needed = tag.size() + recordLength;
    if (block.size() < needed) return std::nullopt;
    // Only start positions whose tag and whole record lie inside the block are tried.
    for (std::size_t position = 0; position + needed <= block.size(); ++position) {
        if (std::memcmp(block.data() + position, tag.data(), tag.size()) == 0) return position;
    }
    return std::nullopt;
}

std::optional<std::size_t> findVersionBlock(const OSKPXHeader& header) {
    const std::string_view tag = VersionBlock::kTag;
    // Even at 224 the 20-byte block ends at 244, within the header's 258 bytes.
    for (std::size_t position = VersionBlock::kFirstPosition; position <= VersionBlock::kLastPosition; ++position) {
        if (std::memcmp(header.bytes.data() + position, tag.data(), tag.size()) == 0) return position;
    }
    return std::nullopt;
}

bool hasSignature(const OSKPXHeader& header) {
    const std::string_view signature = OSKPXHeader::kSignature;
    return std::memcmp(header.bytes.data(), signature.data(), signature.size()) == 0;
}

bool textEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) return false;
        // Both bytes are zero here, so whatever follows the terminator is ignored.
        if (a[i] == 0) return true;
    }
    return true;
}

bool textEqual(const std::uint8_t* a, std::string_view b, std::size_t count) {
    // `b` stands for a C string: past its end it reads as zero bytes.
    for (std::size_t i = 0; i < count; ++i) {
        // "AB" matches 41 42 00 but not 41 42 43, unless `count` is 2 and ends the comparison
        // first.
        const std::uint8_t other = i < b.size() ? static_cast<std::uint8_t>(b[i]) : 0;
        if (a[i] != other) return false;
        if (other == 0) return true;
    }
    return true;
}

// The 80-byte string at offset 60 ends with the 140-byte record, so the count keeps an
// unterminated one inside it.
bool loaderTypesMatch(const InfoRecord& a, const InfoRecord& b) {
    return textEqual(a.loaderTypeString(), b.loaderTypeString(), InfoRecord::kLoaderTypeStringSize);
}

}  // namespace kedro

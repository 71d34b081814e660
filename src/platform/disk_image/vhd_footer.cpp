/*
 * Decodes footer fields from the raw bytes at each call, and compares a stored checksum with one
 * computed afresh.
 */
#include "platform/disk_image/vhd_footer.h"

#include "platform/disk_image/format_bytes.h"

namespace kedro {

std::uint64_t VhdFooter::dataOffset() const { return bigEndian(bytes, 16, 8); }
std::uint64_t VhdFooter::currentSize() const { return bigEndian(bytes, 48, 8); }
std::uint32_t VhdFooter::diskType() const { return static_cast<std::uint32_t>(bigEndian(bytes, 60, 4)); }

bool vhdChecksumHolds(const std::string& bytes, std::size_t checksumAt) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Unsigned, so that 0xFF adds 255 and not -1 where char is signed.
        if (i < checksumAt || i >= checksumAt + 4) sum += static_cast<unsigned char>(bytes[i]);
    }
    return static_cast<std::uint32_t>(~sum) == bigEndian(bytes, checksumAt, 4);
}

}  // namespace kedro

/*
 * Turns byte runs inside a string into unsigned numbers and back, in either byte order, and reads
 * a range of a host file in as many calls as it takes. The caller keeps `at + width` within the
 * string and `width` at eight or less.
 */
#include "platform/disk_image/format_bytes.h"

namespace kedro {

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed.
    for (std::size_t i = at; i < at + width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::uint64_t littleEndian(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = at + width; i-- > at;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

void putBigEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = at + width; i-- > at; value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
}

void putLittleEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = at; i < at + width; ++i, value >>= 8) bytes[i] = static_cast<char>(value & 0xff);
}

int readFully(HostFile& file, std::uint64_t offset, std::size_t count, std::string& bytes, bool& whole) {
    bytes.assign(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        std::size_t got = 0;
        if (const int error = file.readAt(offset + done, bytes.data() + done, count - done, got); error != 0) return error;
        // No bytes and no error means the file's end: the rest stays zero and `whole` turns false.
        if (got == 0) break;
        done += got;
    }
    whole = done == count;
    return 0;
}

}  // namespace kedro

#include "platform/disk_image/fat_names.h"

#include <cerrno>

#include "platform/disk_image/dos_path.h"

namespace kedro {

// README.TXT becomes "README", two spaces and "TXT", without the dot. On an error the bytes may be
// partly filled.
int shortNameBytes(const std::string& name, std::uint8_t (&bytes)[11]) {
    std::string encoded;
    if (const int error = toCodePage850(name, encoded)) return error;
    const std::size_t dot = encoded.find('.');
    const std::string base = encoded.substr(0, dot);
    const std::string extension = dot == std::string::npos ? "" : encoded.substr(dot + 1);
    // Lengths are measured after the conversion, in bytes as stored. An empty base refuses "." and
    // ".." too.
    if (base.empty() || base.size() > 8 || extension.size() > 3 || extension.find('.') != std::string::npos) return EINVAL;
    if (dot != std::string::npos && extension.empty()) return EINVAL;
    for (std::size_t i = 0; i < 11; ++i) bytes[i] = ' ';
    for (std::size_t i = 0; i < base.size(); ++i) bytes[i] = static_cast<std::uint8_t>(base[i]);
    for (std::size_t i = 0; i < extension.size(); ++i) bytes[8 + i] = static_cast<std::uint8_t>(extension[i]);
    for (std::uint8_t b : bytes) {
        if (b < 0x20) return EINVAL;
    }
    if (bytes[0] == 0xE5) bytes[0] = 0x05;  // 0xE5 first would mark the entry free
    return 0;
}

std::string shortNameText(const std::uint8_t* bytes) {
    std::string base(reinterpret_cast<const char*>(bytes), 8), extension(reinterpret_cast<const char*>(bytes + 8), 3);
    if (static_cast<std::uint8_t>(base[0]) == 0x05) base[0] = static_cast<char>(0xE5);
    while (!base.empty() && base.back() == ' ') base.pop_back();
    while (!extension.empty() && extension.back() == ' ') extension.pop_back();
    return fromCodePage850(extension.empty() ? base : base + "." + extension);
}

// Each step rotates the sum right by one bit and adds a byte, modulo 256: from 1, adding 0x41
// gives 0xC1.
std::uint8_t longNameChecksum(const std::uint8_t* bytes) {
    std::uint8_t sum = 0;
    for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + bytes[i]);
    return sum;
}

// Time is kept in steps of two seconds, the odd second in hundredths: 31 seconds is stored as 15
// and 100. Dates outside 1980 to 2107 are clamped to the nearest end.
DosTime dosTimeOf(std::time_t when) {
    const std::tm* local = std::localtime(&when);
    if (local == nullptr || local->tm_year < 80) return DosTime{(0 << 9) | (1 << 5) | 1, 0, 0};  // 1 January 1980
    if (local->tm_year > 80 + 127) return DosTime{(127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, 100};
    DosTime t;
    t.date = static_cast<std::uint16_t>(((local->tm_year - 80) << 9) | ((local->tm_mon + 1) << 5) | local->tm_mday);
    // A leap second of 60 would be stored as 30, past the field's highest valid value of 29.
    const int seconds = local->tm_sec > 59 ? 59 : local->tm_sec;
    t.time = static_cast<std::uint16_t>((local->tm_hour << 11) | (local->tm_min << 5) | (seconds / 2));
    t.hundredths = static_cast<std::uint8_t>((seconds % 2) * 100);
    return t;
}

}  // namespace kedro

/*
 * Checks, upper-cases and converts the names of files inside a disk image. Text is first decoded
 * from UTF-8 to code points, which are then tested against the short-name rules, folded to
 * capitals or looked up in the code page 850 table; the way back encodes that table's entries as
 * UTF-8. The same table serves the name check and both conversions, so an entry's place in it must
 * stay its byte value less 0x80. No state is kept between calls.
 */
#include "platform/disk_image/dos_path.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/paths.h"

namespace kedro {

namespace {

// Code page 850 from 0x80 on, as Unicode code points.
constexpr std::array<char32_t, 128> kCodePage850High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The punctuation DOS allows in a short name beside letters and digits.
constexpr const char* kNamePunctuation = "$%'-_@~`!(){}^#&";

// The bytes of a UTF-8 sequence from its first byte; 0 for a byte no sequence starts with.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xC2) return 0;  // a continuation byte, or an overlong two-byte form
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return lead < 0xF5 ? 4 : 0;
}

// The code points of `text`, or nothing when it is not UTF-8 (overlong forms, surrogates
// and a cut-off sequence included).
std::optional<std::vector<char32_t>> codePointsOf(const std::string& text) {
    std::vector<char32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = sequenceLength(lead);
        // The length is tested against what is left of the text before the continuation bytes are
        // read, so the inner loop can't run past the end.
        if (length == 0 || i + length > text.size()) return std::nullopt;
        // The shift leaves the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. É is C3 89: 0xC3 gives 3, and 3 << 6 | 9 is 0xC9.
        char32_t point = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return std::nullopt;
            point = (point << 6) | (next & 0x3Fu);
        }
        // The smallest code point that needs each length, indexed by that length. E0 80 80 decodes
        // to 0, below 0x800, and is refused as overlong.
        const char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return std::nullopt;
        points.push_back(point);
        i += length;
    }
    return points;
}

bool allowedInName(char32_t c) {
    if (c >= 0x80) return std::find(kCodePage850High.begin(), kCodePage850High.end(), c) != kCodePage850High.end();
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the string's terminating zero, so a NUL would pass as punctuation without
    // the first test.
    return c != 0 && std::strchr(kNamePunctuation, static_cast<int>(c)) != nullptr;
}

// One name between separators: a base of 1 to 8 characters, then perhaps a dot and an
// extension of 1 to 3.
bool isShortName(const std::vector<char32_t>& name) {
    const auto dot = std::find(name.begin(), name.end(), U'.');
    const auto base = static_cast<std::size_t>(dot - name.begin());
    // Counted in code points, so an accented letter takes one of the 8 places. A leading dot makes
    // the base empty, which is also what refuses "." and "..".
    if (base == 0 || base > 8) return false;
    if (dot != name.end()) {
        const auto extension = static_cast<std::size_t>(name.end() - dot - 1);
        if (extension == 0 || extension > 3 || std::find(dot + 1, name.end(), U'.') != name.end()) return false;
    }
    // Without a dot the iterator is already at the end, and stepping past it would be undefined;
    // the extension's range is then empty and passes.
    return std::all_of(name.begin(), dot, allowedInName) && std::all_of(dot == name.end() ? dot : dot + 1, name.end(), allowedInName);
}

bool isSeparator(char32_t c) { return c == U'\\' || c == U'/'; }

void appendUtf8(std::string& text, char32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (c >> 18));
        text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

bool isDosPath(const std::string& path) {
    if (!hasDriveLetter(path)) return false;
    const std::optional<std::vector<char32_t>> points = codePointsOf(path.substr(2));
    if (!points) return false;
    auto from = points->begin();
    // Just one separator is skipped, so a second one after the colon leaves an empty first part,
    // which fails below.
    if (from != points->end() && isSeparator(*from)) ++from;  // the root
    if (from == points->end()) return true;                   // the root itself
    for (;;) {
        const auto end = std::find_if(from, points->end(), isSeparator);
        if (!isShortName({from, end})) return false;
        if (end == points->end()) return true;
        // After a trailing separator this is the end itself: "C:\A\" goes round once more with an
        // empty name and is refused.
        from = end + 1;
    }
}

std::string dosUpperCase(const std::string& text) {
    const std::optional<std::vector<char32_t>> points = codePointsOf(text);
    if (!points) {
        std::string ascii = text;
        for (char& c : ascii) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        return ascii;
    }
    std::string folded;
    for (char32_t c : *points) {
        const bool lowerAscii = c >= 'a' && c <= 'z';
        // Latin-1's small letters from à to þ (but ÷) sit 0x20 above their capitals, all in 850.
        const bool lowerLatin = c >= 0xE0 && c <= 0xFE && c != 0xF7;
        // é, 0xE9, becomes 0xC9; ß at 0xDF and ÿ at 0xFF lie outside the range and stay.
        appendUtf8(folded, lowerAscii || lowerLatin ? c - 0x20 : c);
    }
    return folded;
}

int toCodePage850(const std::string& text, std::string& bytes) {
    const std::optional<std::vector<char32_t>> points = codePointsOf(text);
    if (!points) return EINVAL;
    // Cleared only once the text has decoded, so text that is not UTF-8 leaves the caller's bytes
    // untouched; a character missing from the table leaves those converted before it.
    bytes.clear();
    for (char32_t c : *points) {
        if (c < 0x80) {
            bytes += static_cast<char>(c);
            continue;
        }
        const auto at = std::find(kCodePage850High.begin(), kCodePage850High.end(), c);
        if (at == kCodePage850High.end()) return EINVAL;
        // é stands at index 2 of the table, so it becomes byte 0x82.
        bytes += static_cast<char>(0x80 + (at - kCodePage850High.begin()));
    }
    return 0;
}

std::string fromCodePage850(const std::string& bytes) {
    std::string text;
    for (char b : bytes) {
        // Where char is signed, a byte from 0x80 up is negative and would index outside the table
        // without this cast.
        const auto byte = static_cast<unsigned char>(b);
        appendUtf8(text, byte < 0x80 ? char32_t{byte} : kCodePage850High[byte - 0x80]);
    }
    return text;
}

}  // namespace kedro

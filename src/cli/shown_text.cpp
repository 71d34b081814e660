/*
 * Turns bytes from outside into text that can be shown, by walking the input one UTF-8 character
 * at a time. Both shownName and jsonString ask utf8CharacterLength for the character at the
 * current position: a valid one is copied or escaped whole, and where it gives 0 a single byte is
 * escaped and the walk resumes at the next.
 */
#include "cli/shown_text.h"

#include <cstdint>
#include <cstdio>

namespace kedro {

namespace {

std::uint8_t byteAt(std::string_view text, std::size_t i) { return static_cast<std::uint8_t>(text[i]); }

// The code point of a valid character of `length` bytes at the start of `text`.
std::uint32_t codePoint(std::string_view text, std::size_t length) {
    if (length == 1) return byteAt(text, 0);
    // The shift leaves just the lead byte's payload bits: for C3 A9 the mask is 0x7F >> 2 = 0x1F,
    // which keeps 0x03, and (0x03 << 6) | 0x29 gives U+00E9.
    std::uint32_t value = byteAt(text, 0) & (0x7Fu >> length);
    for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byteAt(text, i) & 0x3Fu);
    return value;
}

bool isControl(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c < 0xA0); }

std::string escaped(const char* format, std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

std::size_t utf8CharacterLength(std::string_view text) {
    if (text.empty()) return 0;
    const std::uint8_t lead = byteAt(text, 0);
    // C0 and C1 could start only overlong two-byte forms, so they give 0 here; that is why the
    // overlong test below covers lengths 3 and 4 alone.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                 ? 4
                                                                              : 0;
    if (length == 0 || text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byteAt(text, i) & 0xC0) != 0x80) return 0;
    }
    const std::uint32_t c = codePoint(text, length);
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return 0;
    return length;
}

std::string shownName(std::string_view name) {
    std::string shown;
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t length = utf8CharacterLength(name.substr(i));
        // The length is tested first because codePoint needs a valid character. U+0085 is the
        // bytes C2 85 and comes out as \xc2\x85.
        if (length == 0 || isControl(codePoint(name.substr(i), length))) {
            // Each byte of it, so that what the name holds can be told.
            for (std::size_t k = 0; k < (length == 0 ? 1 : length); ++k) shown += escaped("\\x%02x", byteAt(name, i + k));
            i += length == 0 ? 1 : length;
            continue;
        }
        shown.append(name.substr(i, length));
        i += length;
    }
    return shown;
}

std::string jsonString(std::string_view text) {
    std::string json = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8CharacterLength(text.substr(i));
        if (length == 0) {
            json += escaped("\\u%04x", byteAt(text, i));
            ++i;
            continue;
        }
        const std::uint32_t c = codePoint(text.substr(i), length);
        if (isControl(c)) {
            json += escaped("\\u%04x", c);
        } else if (c == '"' || c == '\\') {
            json += '\\';
            json += static_cast<char>(c);
        } else {
            json.append(text.substr(i, length));
        }
        i += length;
    }
    return json + "\"";
}

}  // namespace kedro

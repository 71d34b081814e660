// A path as a message shows it: a control character (C0 or DEL) as \xNN, as --info shows
// it, so that a name cannot retitle or clear the terminal; every other byte as typed.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kedro {

inline std::string shownPath(std::string_view path) {
    std::string shown;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
        shown += escaped;
    }
    return shown;
}

}  // namespace kedro

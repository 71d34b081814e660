// Text from outside (file names, bytes of a file) made safe to show: for the terminal and
// for a JSON document.
#pragma once

#include <string>
#include <string_view>

namespace kedro {

// The length of the valid UTF-8 character at the start of `text` (never an overlong form,
// a surrogate or past U+10FFFF), 0 when its bytes start none.
std::size_t utf8CharacterLength(std::string_view text);

// A name as typed, but with every control character (C0, DEL, C1), and every byte that
// starts no valid UTF-8 character, as \xNN; a backslash stays, so C:\VXSERVER reads as is.
std::string shownName(std::string_view name);

// `text` as a JSON string in quotes: valid UTF-8 as it is, a control character or a byte
// that is no UTF-8 as \u00XX, a quote and a backslash escaped.
std::string jsonString(std::string_view text);

}  // namespace kedro

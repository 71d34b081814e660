// What DOS itself can name inside a disk image: a drive letter and a colon, then short
// names (8 characters, a dot and 3 more) separated by '\' or '/', as the rest of the
// program splits paths. Names are UTF-8 here and code page 850 in the image, as DOS keeps
// them, so a character counts once whatever its UTF-8 length, and one that code page 850
// lacks cannot be written at all.
#pragma once

#include <string>

namespace kedro {

// "C:", "C:\" and "C:SERVER.EXE" (from the root) too. Refused: an empty part (a doubled or
// trailing separator), "." and "..", a name with an empty base or extension, wildcards,
// spaces and every other character DOS keeps out of its short names.
bool isDosPath(const std::string& path);

// `text` in upper case as DOS folds names in code page 850: ASCII letters and the accented
// Latin letters that have a capital there (é becomes É, ÿ stays); in
// text that is not UTF-8 the ASCII letters alone.
std::string dosUpperCase(const std::string& text);

// `text` (UTF-8) as code page 850 bytes, as names are kept in folder entries: 0, or EINVAL
// where it is not UTF-8 or a character has no place in code page 850.
int toCodePage850(const std::string& text, std::string& bytes);
// Code page 850 bytes as UTF-8 (the control bytes below 0x20 kept as they are).
std::string fromCodePage850(const std::string& bytes);

}  // namespace kedro

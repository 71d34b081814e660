/*
 * Takes path text apart and joins it again, and measures, converts and compares it, without
 * touching the file system. Slash and backslash both count as separators when reading, while
 * joining adds a backslash. The parts keep their own punctuation, so what splitPath yields goes
 * through mergePath unchanged.
 */
#include "platform/paths.h"

namespace kedro {

namespace {
bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
}  // namespace

bool hasDriveLetter(const std::string& path) { return path.size() >= 2 && isLetter(path[0]) && path[1] == ':'; }

PathParts splitPath(const std::string& path) {
    PathParts parts;
    std::string rest = path;
    if (hasDriveLetter(rest)) {
        parts.drive = rest.substr(0, 2);
        rest = rest.substr(2);
    }
    // The directory keeps its last separator: "C:\a\b.txt" gives "C:", "\a\", "b" and ".txt".
    const auto lastSeparator = rest.find_last_of("\\/");
    if (lastSeparator != std::string::npos) {
        parts.directory = rest.substr(0, lastSeparator + 1);
        rest = rest.substr(lastSeparator + 1);
    }
    // Searched only after the directory is cut off, so a dot in a folder name starts no extension.
    // The last dot decides: "a.tar.gz" ends in ".gz", and ".profile" is all extension with an
    // empty base name.
    const auto lastDot = rest.rfind('.');
    if (lastDot != std::string::npos) {
        parts.extension = rest.substr(lastDot);
        rest.resize(lastDot);
    }
    parts.baseName = rest;
    return parts;
}

std::string mergePath(const std::string& drive, const std::string& directory,
                      const std::string& baseName, const std::string& extension) {
    std::string path;
    if (!drive.empty()) {
        // Only the first character counts, so "C" and "C:" both give "C:".
        path += drive[0];
        path += ':';
    }
    if (!directory.empty()) {
        path += directory;
        if (!isSeparator(directory.back())) path += '\\';
    }
    path += baseName;
    if (!extension.empty()) {
        if (extension[0] != '.') path += '.';
        path += extension;
    }
    return path;
}

std::size_t lastNameLength(const std::string& path) {
    const auto lastSeparator = path.find_last_of("\\/");
    // A drive letter is not cut off here: "C:a.txt" counts 7, while a path ending in a separator
    // counts 0.
    return lastSeparator == std::string::npos ? path.size() : path.size() - lastSeparator - 1;
}

bool fitsNameLimits(const std::string& path, std::size_t longestPath, std::size_t longestName) {
    return path.size() <= longestPath && lastNameLength(path) <= longestName;
}

std::string systemPath(const std::string& path) {
    std::string result = path;
    for (char& c : result) {
        if (c == '\\') c = '/';
    }
    return result;
}

// Bytes outside A to Z stay as they are, whatever the locale, so accented letters match only when
// identical.
char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    }
    return true;
}

}  // namespace kedro

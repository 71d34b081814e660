// DOS path syntax: split a path into its parts and join them again. Both '\' and '/'
// separate directories; parts keep their full length.
#pragma once

#include <string>

namespace kedro {

struct PathParts {
    std::string drive;      // "C:" or empty
    std::string directory;  // up to the last separator, inclusive
    std::string baseName;
    std::string extension;  // from the last dot of the last part, dot included
};

// Whether a path begins with a drive letter and a colon ("C:", "c:\\SERVER.EXE").
bool hasDriveLetter(const std::string& path);

PathParts splitPath(const std::string& path);
std::string mergePath(const std::string& drive, const std::string& directory,
                      const std::string& baseName, const std::string& extension);

// The length of a path's last name, after its last '\' or '/'.
std::size_t lastNameLength(const std::string& path);
// Whether `path` is at most `longestPath` bytes long and its last name at most `longestName`.
bool fitsNameLimits(const std::string& path, std::size_t longestPath, std::size_t longestName);
// The longest name most file systems take (FAT's long names, NTFS, ext4).
constexpr std::size_t kLongestName = 255;

// The name handed to a POSIX system: every backslash becomes '/'.
std::string systemPath(const std::string& path);

// ASCII case folding; other bytes unchanged.
char toLowerAscii(char c);
bool equalsIgnoringAsciiCase(const std::string& a, const std::string& b);

}  // namespace kedro

#include "swap/file_names.h"

#include "platform/paths.h"

namespace kedro {

std::string targetPathFor(const Platform& platform, const std::string& serverPath) {
    const PathParts parts = splitPath(platform.systemNameOf(serverPath));
    return mergePath(parts.drive, parts.directory, kTargetBaseName, kTargetExtension);
}

bool keepsNoBackup(const Platform& platform, const std::string& serverPath) {
    return equalsIgnoringAsciiCase(splitPath(platform.systemNameOf(serverPath)).extension, ".OLD");
}

bool removeLeftover(Platform& platform, const std::string& path) {
    switch (platform.kindOf(path)) {
        case PathKind::RegularFile: return platform.remove(path) == 0;
        case PathKind::Unknown: return false;
        default: return true;
    }
}

std::string backupPathFor(const Platform& platform, const std::string& serverPath) {
    const PathParts parts = splitPath(platform.systemNameOf(serverPath));
    return mergePath(parts.drive, parts.directory, parts.baseName, ".OLD");
}

}  // namespace kedro

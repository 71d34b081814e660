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

std::string backupPathFor(const Platform& platform, const std::string& serverPath) {
    const PathParts parts = splitPath(platform.systemNameOf(serverPath));
    return mergePath(parts.drive, parts.directory, parts.baseName, ".OLD");
}

}  // namespace kedro

#include "swap/file_names.h"

#include "platform/paths.h"

namespace kedro {

std::string targetPathFor(const std::string& serverPath) {
    const PathParts parts = splitPath(serverPath);
    return mergePath(parts.drive, parts.directory, kTargetBaseName, kTargetExtension);
}

bool keepsNoBackup(const std::string& serverPath) {
    return equalsIgnoringAsciiCase(splitPath(serverPath).extension, ".OLD");
}

std::string backupPathFor(const std::string& serverPath) {
    const PathParts parts = splitPath(serverPath);
    return mergePath(parts.drive, parts.directory, parts.baseName, ".OLD");
}

}  // namespace kedro

#include "swap/own_names.h"

#include "checks/shown_path.h"
#include "platform/paths.h"
#include "swap/file_names.h"

namespace kedro {

namespace {

const char* const kOwnExtensions[] = {kTargetExtension, kBackupCopyExtension, kLockExtension, kRestoredExtension};

std::string lastName(const Platform& platform, const std::string& path) {
    const PathParts parts = splitPath(platform.systemNameOf(path));
    return parts.baseName + parts.extension;
}

std::string folderOf(const Platform& platform, const std::string& path) {
    const PathParts parts = splitPath(platform.systemNameOf(path));
    return systemPath(mergePath(parts.drive, parts.directory, "", ""));
}

}  // namespace

std::vector<std::string> ownNamesBeside(const Platform& platform, const std::string& path) {
    const PathParts parts = splitPath(platform.systemNameOf(path));
    std::vector<std::string> names;
    for (const char* extension : kOwnExtensions) {
        names.push_back(mergePath(parts.drive, parts.directory, kTargetBaseName, extension));
    }
    return names;
}

bool isOwnName(const Platform& platform, const std::string& path) {
    const std::string name = lastName(platform, path);
    for (const char* extension : kOwnExtensions) {
        if (equalsIgnoringAsciiCase(name, std::string(kTargetBaseName) + extension)) return true;
    }
    return false;
}

StageResult refuseOwnName(Run& run, const std::string& path, const std::string& workingPath, Handle input,
                          bool isServer) {
    Platform& platform = run.platform;
    bool own = isOwnName(platform, path) && folderOf(platform, path) == folderOf(platform, workingPath);
    if (!own && input != kNoHandle) {
        // The same folder under another spelling, or a name in another case where the file
        // system ignores case: told by the file itself.
        const std::string restored = serverFileNamesFor(platform, workingPath).restored;
        for (const std::string& name : ownNamesBeside(platform, workingPath)) {
            if (isServer && name == restored) continue;
            own = own || platform.isSameFile(input, name) == 1;
        }
        if (isOwnName(platform, path)) {
            const PathParts parts = splitPath(platform.systemNameOf(workingPath));
            own = own || platform.isSameFile(input, mergePath(parts.drive, parts.directory, "", "") + lastName(platform, path)) == 1;
        }
    }
    if (!own) return StageResult::GoOn;
    run.print("\a\n  ERROR: " + shownPath(path) + " is a name kedro uses for its own work; rename the file first.\n\n");
    return StageResult::Failed;
}

}  // namespace kedro

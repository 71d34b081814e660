/*
 * Recognises paths that would collide with the working files, whose names are kTargetBaseName plus
 * one of four extensions. The check goes first by text, on the path as the platform's systemNameOf
 * gives it, then by file identity when an open handle is at hand, which catches spellings the text
 * misses.
 */
#include "swap/own_names.h"

#include "checks/shown_path.h"
#include "platform/paths.h"
#include "swap/file_names.h"

namespace kedro {

namespace {

// Both the list of full names and the test of a last name run over this table, so an extension
// added here reaches both.
const char* const kOwnExtensions[] = {kTargetExtension, kBackupCopyExtension, kLockExtension, kRestoredExtension};

std::string lastName(const Platform& platform, const std::string& path) {
    const PathParts parts = splitPath(platform.systemNameOf(path));
    return parts.baseName + parts.extension;
}

// Base name and extension are left empty, so two files in one folder give equal strings.
std::string folderOf(const Platform& platform, const std::string& path) {
    const PathParts parts = splitPath(platform.systemNameOf(path));
    return systemPath(mergePath(parts.drive, parts.directory, "", ""));
}

// Whether `name` names the file open as `input`; a name that cannot be told is not it.
bool namesFile(Platform& platform, Handle input, const std::string& name) {
    bool same = false;
    return platform.sameFile(input, name, same) == 0 && same;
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

// The whole last name must match, extension included; the folder plays no part here, so callers
// compare it themselves.
bool isOwnName(const Platform& platform, const std::string& path) {
    const std::string name = lastName(platform, path);
    for (const char* extension : kOwnExtensions) {
        if (equalsIgnoringAsciiCase(name, std::string(kTargetBaseName) + extension)) return true;
    }
    return false;
}

// With kNoHandle only the text test runs, as in restoreServerFile, which asks once for the typed
// path and once for the file it leads to.
StageResult refuseOwnName(Run& run, const std::string& path, const std::string& workingPath, Handle input,
                          bool isServer) {
    Platform& platform = run.platform;
    bool own = isOwnName(platform, path) && folderOf(platform, path) == folderOf(platform, workingPath);
    if (!own && input != kNoHandle) {
        // The same folder under another spelling, or a name in another case where the file
        // system ignores case: told by the file itself.
        const std::string restored = serverFileNamesFor(platform, workingPath).restored;
        for (const std::string& name : ownNamesBeside(platform, workingPath)) {
            // Only this one name is passed over for a server file; the others are still compared.
            if (isServer && name == restored) continue;
            own = own || namesFile(platform, input, name);
        }
        if (isOwnName(platform, path)) {
            const PathParts parts = splitPath(platform.systemNameOf(workingPath));
            // The loop above tries the names in their fixed spelling. This tries the last name as
            // the path spells it, in the working folder, so a difference in case is covered too.
            own = own || namesFile(platform, input, mergePath(parts.drive, parts.directory, "", "") + lastName(platform, path));
        }
    }
    if (!own) return StageResult::GoOn;
    run.print("\a\n  ERROR: " + shownPath(path) + " is a name kedro uses for its own work; rename the file first.\n\n");
    return StageResult::Failed;
}

}  // namespace kedro

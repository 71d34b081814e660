/*
 * Forms the names of the files kept beside a server file, and removes leftovers or takes the
 * folder's lock there. serverFileNamesFor does the forming, from the path as the system takes it;
 * targetPathFor and backupPathFor each pick one field of its result. Refusals come back as text
 * for the caller to print; nothing is printed here.
 */
#include "swap/file_names.h"

#include "checks/shown_path.h"
#include "platform/paths.h"

namespace kedro {

std::string targetPathFor(const Platform& platform, const std::string& serverPath) {
    return serverFileNamesFor(platform, serverPath).target;
}

bool isItselfABackup(const Platform& platform, const std::string& serverPath) {
    const std::string extension = splitPath(platform.systemNameOf(serverPath)).extension;
    if (equalsIgnoringAsciiCase(extension, ".OLD")) return true;
    // The length test comes first, so that extension[3] exists when it is read: ".ol3" passes,
    // ".OL0" fails on its digit and ".OL10" on its length.
    return extension.size() == 4 && equalsIgnoringAsciiCase(extension.substr(0, 3), ".OL") && extension[3] >= '1' &&
           extension[3] <= '9';
}

std::string backupPathFor(const Platform& platform, const std::string& serverPath) {
    return serverFileNamesFor(platform, serverPath).backup;
}

ServerFileNames serverFileNamesFor(const Platform& platform, const std::string& serverFile) {
    const PathParts parts = splitPath(platform.systemNameOf(serverFile));
    ServerFileNames names;
    names.target = mergePath(parts.drive, parts.directory, kTargetBaseName, kTargetExtension);
    names.backupCopy = mergePath(parts.drive, parts.directory, kTargetBaseName, kBackupCopyExtension);
    names.restored = mergePath(parts.drive, parts.directory, kTargetBaseName, kRestoredExtension);
    // For SERVER.OL2 the backup name stays empty and so does the numbered list; the three working
    // names above are still filled in.
    if (isItselfABackup(platform, serverFile)) return names;
    names.backup = mergePath(parts.drive, parts.directory, parts.baseName, ".OLD");
    for (int n = 1; n <= kEarlierBackups; ++n) {
        names.earlierBackups.push_back(mergePath(parts.drive, parts.directory, parts.baseName, ".OL" + std::to_string(n)));
    }
    return names;
}

bool removeLeftover(Platform& platform, const std::string& path) {
    switch (platform.kindOf(path)) {
        case PathKind::RegularFile: break;
        case PathKind::Unknown: return false;
        default: return true;
    }
    // A second name came since the check: the file is someone's, and stays.
    const int names = platform.nameCountOf(path);
    if (names < 0) return false;
    // With two or more names the test ends at `names != 1`: nothing is removed, and the result is
    // still true.
    return names != 1 || platform.remove(path) == 0;
}

std::string inTheWayText(const std::string& path) {
    return "\a\n  ERROR: " + shownPath(path) + " is in the way of kedro's lock; move it away first.\n\n";
}

FolderLockRefusal lockTheFolderOf(Platform& platform, const std::string& path, const std::string& shownPath,
                                  bool writesNothing) {
    const FolderLock lock = writesNothing ? platform.probeFolderLockOf(path) : platform.lockFolderOf(path);
    const PathParts parts = splitPath(shownPath);
    switch (lock) {
        case FolderLock::Locked: return {true, {}};
        case FolderLock::Busy:
            // The parameter `shownPath` hides the function of that name, hence the `kedro::`
            // before the call.
            return {false, "\a\n  ERROR: Another exchange is running in the folder of " + kedro::shownPath(shownPath) +
                               "!\n\n"};
        case FolderLock::InTheWay:
            return {false, inTheWayText(mergePath(parts.drive, parts.directory, kTargetBaseName, kLockExtension))};
        case FolderLock::Unavailable: break;
    }
    // A bare "SERVER.EXE" has neither drive nor directory, so the message names the current
    // folder, ".".
    const std::string folder = parts.drive.empty() && parts.directory.empty() ? "." : parts.drive + parts.directory;
    return {false, "\a\n  ERROR: Folder " + kedro::shownPath(folder) + " cannot be locked : " + platform.errorText() + "\n\n"};
}

}  // namespace kedro

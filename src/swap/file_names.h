// The names the exchange gives files beside the server file: the new file while it is
// written, the backup of the old one, the earlier backups' numbered names, and the copy
// of a backup while it is written.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kedro {

constexpr const char* kTargetBaseName = "SERVER$$";
constexpr const char* kTargetExtension = ".SWP";
constexpr const char* kBackupCopyExtension = ".BAK";
constexpr const char* kLockExtension = ".LCK";
constexpr const char* kRestoredExtension = ".RST";
constexpr int kEarlierBackups = 9;  // SERVER.OL1 ... SERVER.OL9

// Each is formed from the path as the system takes it, so that "SERVER.OLD." is a backup
// on Windows, where it names SERVER.OLD; each is the one of serverFileNamesFor below.
std::string targetPathFor(const Platform& platform, const std::string& serverPath);

// A server file whose extension is ".OLD" or ".OL1" to ".OL9", in any case, is itself a
// backup: it is never backed up over itself.
bool isItselfABackup(const Platform& platform, const std::string& serverPath);
std::string backupPathFor(const Platform& platform, const std::string& serverPath);  // empty for a backup

// The names beside one server file, formed once from the file the server path names.
struct ServerFileNames {
    std::string target;                       // the new file while it is written
    std::string backup;                       // empty when the server file is itself a backup
    std::string backupCopy;                   // the backup while it is copied, where it cannot be a second name
    std::string restored;                     // a restore's replaced server file while the two change places
    std::vector<std::string> earlierBackups;  // .OL1 to .OL9: the lowest number is the oldest
};
ServerFileNames serverFileNamesFor(const Platform& platform, const std::string& serverFile);

// A plain file with one name, left at one of these names by an earlier run, is removed,
// never emptied; the check stage has judged it (leftovers.h). Anything else there stays,
// for the next step to refuse. False when the name cannot be told or the file not removed.
bool removeLeftover(Platform& platform, const std::string& path);

// The refusal of something at one of the program's working names that is none of its own:
// `path` as typed.
std::string inTheWayText(const std::string& path);

// The lock of the folder of `path`, taken (or, for a run that writes nothing, tried):
// locked, or the refusal to print. `shownPath` is the path as typed, for the messages.
struct FolderLockRefusal {
    bool locked = false;
    std::string message;  // the refusal where not locked
};
FolderLockRefusal lockTheFolderOf(Platform& platform, const std::string& path, const std::string& shownPath,
                                  bool writesNothing);

}  // namespace kedro

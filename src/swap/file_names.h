// The names the exchange gives files beside the server file: the new file while it is
// written, and the backup of the old one.
#pragma once

#include <string>

#include "platform/platform.h"

namespace kedro {

constexpr const char* kTargetBaseName = "SERVER$$";
constexpr const char* kTargetExtension = ".SWP";

// Each is formed from the path as the system takes it, so that "SERVER.OLD." is a backup
// on Windows, where it names SERVER.OLD.
std::string targetPathFor(const Platform& platform, const std::string& serverPath);

// A server file whose extension is ".OLD", in any case, is itself a backup: it is never
// backed up over itself.
bool keepsNoBackup(const Platform& platform, const std::string& serverPath);
std::string backupPathFor(const Platform& platform, const std::string& serverPath);

// A plain file left at one of these names by an earlier run is removed, never emptied: it
// may be a second name of a file elsewhere. Anything else there stays, for the next step
// to refuse. False when the name cannot be told or the file not removed.
bool removeLeftover(Platform& platform, const std::string& path);

}  // namespace kedro

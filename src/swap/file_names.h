// The names the exchange gives files beside the server file: the new file while it is
// written, and the backup of the old one.
#pragma once

#include <string>

namespace kedro {

constexpr const char* kTargetBaseName = "SERVER$$";
constexpr const char* kTargetExtension = ".SWP";

std::string targetPathFor(const std::string& serverPath);

// A server file whose extension is ".OLD", in any case, is itself a backup: it is never
// backed up over itself.
bool keepsNoBackup(const std::string& serverPath);
std::string backupPathFor(const std::string& serverPath);

}  // namespace kedro

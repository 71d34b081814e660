// The staging folders of runs on disk images, in the temporary folder: each named with the
// process id of its run (kedro-PID-XXXXXX), so that one a killed run left can be told from
// one a run still uses.
#pragma once

#include <string>

namespace kedro {

// TMPDIR, or /tmp where it is unset or empty.
std::string temporaryFolder();
// The pattern for mkdtemp of this process's staging folder in `folder`.
std::string stagingFolderPattern(const std::string& folder);
// Removes from `folder` the staging folders of processes that are gone. Only folders of this
// user go, never a link or another kind of file, and nothing is followed into.
void removeLeftStagingFolders(const std::string& folder);

}  // namespace kedro

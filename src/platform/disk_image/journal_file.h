// The journal's file beside the image, through the host files' seam. Its name is the image's
// resolved path with "-journal" added, so that every name of the image finds it. It is
// written under "-journal.new" beside it, flushed and renamed into place, so that no empty or
// partial file ever stands at the journal's own name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/disk_image/host_file.h"

namespace kedro {

std::string journalPathOf(const std::string& resolvedImagePath);
std::string journalDraftPathOf(const std::string& journalPath);

// What stands at the journal's name.
enum class JournalFile {
    Missing,
    Present,   // a regular file with one name that begins as our journals do: `bytes` holds it
    InTheWay,  // anything else: a folder, a link, a FIFO, a file with a second name or
               // without the journal's magic; never opened for writing, never removed
};

// Reads what stands at `path` into `bytes` (at most `limit` bytes; EFBIG past that): 0 with
// `what` told, or an error number where it cannot be looked at.
int readJournalFile(HostFiles& files, const std::string& path, std::uint64_t limit, JournalFile& what,
                    std::string& bytes);

// A draft left by a run that stopped before its rename: ours where it is a regular file with
// one name, empty or beginning as our journals do (the image was not written yet: it goes);
// else in the way.
int clearJournalDraft(HostFiles& files, const std::string& journalPath, bool& inTheWay);

// The journal written under its draft name, flushed, renamed into place and its folder
// flushed: 0, or an error number with no journal at its name.
int writeJournalFile(HostFiles& files, const std::string& path, const std::string& bytes);
int removeJournalFile(HostFiles& files, const std::string& path);

}  // namespace kedro

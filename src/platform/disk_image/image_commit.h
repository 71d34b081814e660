// The changes of an exchange written into a disk image in one commit, under the journal:
//   1. the journal written under its draft name, flushed and renamed into place: the
//      original of every held sector that was in use and of the format's own tables, and
//      the checksum of every sector and table byte the exchange writes;
//   2. the data (already in free clusters) flushed;
//   3. the held metadata and the format's tables written, and flushed;
//   4. the new server file read back from the image, past everything held, and compared;
//   5. the journal removed and its folder flushed.
// A stop anywhere leaves the old image, or a journal that the next run judges, or the new
// image; a failure puts the image back at once where it can.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/disk_changes.h"
#include "platform/disk_image/image_report.h"
#include "platform/disk_image/host_file.h"
#include "platform/disk_image/journal_format.h"

namespace kedro {

// Bytes of the image file itself.
struct FileBytes {
    std::uint64_t offset = 0;
    std::string bytes;
};

// What a format that lays the disk out in its own file changed in its tables (a dynamic
// image's block table and counts): nothing for a raw image.
struct HeldTables {
    std::vector<FileBytes> writes;     // the new bytes
    std::vector<FileBytes> originals;  // what the same places held
    std::vector<FileBytes> end;        // what stood at the file's old end
    std::function<int()> write;        // writes them into the file: 0 or an error number
    std::function<void()> forget;      // after a put-back, the format reads its tables anew
};

// The image the commit writes, and how it is named and known.
struct CommitTarget {
    HostFiles& files;
    HostFile& image;
    DiskChanges& changes;
    std::string shownPath;    // as the run names the image
    std::string journalPath;  // beside its resolved path
    JournalImage identity;
};

// Once the image is flushed: whether the new server file read back from it is the one
// written (`same`); 0, or an error number when it could not be read.
using ReadBack = std::function<int(bool& same)>;

// The held changes written under the journal: 0, with `report` empty or a warning to follow
// the run's success (the journal could not be removed); or an error number, with `report`
// telling what the image then is. Either way nothing is held any more.
int commitToImage(const CommitTarget& target, const HeldTables& tables, const ReadBack& readBack, ImageReport& report);

}  // namespace kedro

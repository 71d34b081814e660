// The step every run on a disk image takes under the image lock before it reads anything: a
// journal beside the image is judged by what the image now holds, since an emulator or
// another tool may have written the image after the interrupted exchange:
//   every sector the exchange writes holds its new bytes  -> it had finished: journal removed
//   every sector that has an original holds it            -> nothing was written: removed
//   each holds its original or its new bytes, some of each -> put back, then removed
//   any holds neither                                      -> refused, the journal kept
// A journal cut off or damaged is judged by the records that can be read: removed where they
// all hold their originals, else refused and kept.
#pragma once

#include <cstdint>
#include <string>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/host_file.h"
#include "platform/disk_image/image_report.h"
#include "platform/disk_image/journal_format.h"

namespace kedro {

// The journal's ranges read through `disk` (its sectors) and `image` (the file's own bytes).
int judgeJournal(const Journal& journal, BlockDevice& disk, HostFile& image, JournalVerdict& verdict);

// Every original written back: the sectors through the disk, then the file's own bytes, the
// file cut back to its old length where it grew and its old end written there; both flushed.
int putBackJournal(const Journal& journal, BlockDevice& disk, HostFile& image);

// The serial of the FAT volume whose boot sector is at `firstSector`.
int volumeSerialAt(BlockDevice& disk, std::uint64_t firstSector, std::uint32_t& serial);

// The image the run holds, as a journal names it.
struct RecoveryPlace {
    HostFiles& files;
    HostFile& image;
    BlockDevice& disk;
    std::string shownPath;    // as the run names the image
    std::string journalPath;  // beside its resolved path
    std::uint64_t diskSize = 0;
    std::string formatIdentity;
};

// What a recovery tells: the line of what it put back or removed (an event of None when it
// found no journal), or why it refused.
struct Recovery {
    ImageReport report;
    bool fileChanged = false;  // the image file's own tables were put back: reopen its format
};

// What a run does with a journal beside the image, before anything else: 0 when the run may
// go on, or an error number (ECANCELED for a refusal of its own) with the report telling why.
int recoverImage(const RecoveryPlace& place, Recovery& recovery);

// --discard-journal: what the journal would have done, told, and the journal removed; 0 or
// an error number, as recoverImage.
int discardJournal(const RecoveryPlace& place, Recovery& recovery);

}  // namespace kedro

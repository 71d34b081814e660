// What the disk-image room tells of an image, as values: why it refused, what it put back,
// what it warns of. The words for the user are made above (cli/image_words.h); here only the
// event and the values its message names.
#pragma once

#include <cstdint>
#include <string>

#include "platform/disk_image/fat_problem.h"
#include "platform/disk_image/format_device.h"
#include "platform/disk_image/journal_format.h"
#include "platform/disk_image/partitions.h"
#include "platform/disk_image/qemu_formats.h"

namespace kedro {

enum class ImageEvent {
    None,
    // Getting ready: the image, its format and its layout. Each names the image.
    NotDosPath,           // `path` names a file DOS cannot read
    InUse,                // another program holds the image's lock
    OpenedElsewhere,      // another program has it open: `detail` its program, `number` its process, where seen
    InterruptedExchange,  // a journal is beside it, and it cannot be written here
    OpenFailed,           // `errorNumber`
    MoreThanOneName,      // hard links: no one place for its journal
    Differencing,         // a `format` image over a backing file
    CannotWrite,          // a `format` image this program does not write
    Encrypted,
    NotValid,             // a `format` image whose `formatProblem` makes it unreadable
    WrittenOnlyOnLinux,   // a `format` image that only qemu-nbd serves
    NeedsProgram,         // a `format` image that needs the program `path`
    MissingBackingFile,   // its backing file `path` cannot be opened
    DamagedContainer,     // qemu-img check found the `format` container damaged: `qemuFinding`, `number` errors
    LibraryMissing,       // the library `path` could not be loaded: `detail` the loader's words
    ReadFailed,           // `errorNumber`
    DamagedTable,         // `layoutProblem`
    GptTable,
    NoFatVolume,          // `layout` tells its partitions
    NoSuchDrive,          // drive `letter` is none of `layout`'s
    Opened,               // the line of a run: `format`, and the drive of `letter`, `fatType` at sector `number`
    OpenedNoDrive,        // the same where no path names a drive of it
    // A volume of the image.
    DamagedVolume,        // drive `letter`: `fatProblem`, or `fatDamage` where that is set
    OtherSectorSize,      // drive `letter` has sectors of `number` bytes
    RootFull,             // drive `letter`
    NoRoom,               // drive `letter`: `number` bytes free, `needed` needed
    JournalNotWritable,   // the journal `path` could not be made beside it: `errorNumber`
    // A journal found beside the image.
    PutBackFailed,        // from the journal `path`: `errorNumber`
    Foreign,              // it holds bytes the exchange neither found nor wrote; journal `path`
    InTheWay,             // `path` stands where its journal goes
    OtherImagesJournal,   // the journal `path` was made for another image
    HadFinished,          // the exchange had finished; its journal removed
    PutBack,              // put back as it was before the exchange
    NoJournal,            // --discard-journal found none
    Discarded,            // the journal `path` would have done what `verdict` says; it was removed
    // The commit.
    JournalNotWritten,    // the journal `path`: `errorNumber`
    WriteFailed,          // `errorNumber`; put back as it was
    WriteFailedLeft,      // `errorNumber`; the next run puts it back
    ReadBackDiffers,      // the new server file read back differs; put back
    JournalNotRemoved,    // a warning: the journal `path`: `errorNumber`
    JournalFolderNotFlushed,  // a warning: the folder of the journal `path`: `errorNumber`
};

struct ImageReport {
    ImageEvent event = ImageEvent::None;
    std::string image;   // as the run names it
    std::string path;    // the file, journal or program the event names
    std::string format;  // as shown: "VHD", "qcow2"
    std::string detail;  // another program's words, or its name
    char letter = 0;
    std::string fatType;
    int errorNumber = 0;
    std::uint64_t number = 0;
    std::uint64_t needed = 0;
    FatProblem fatProblem = FatProblem::None;
    FatDamage fatDamage = FatDamage::None;
    LayoutProblem layoutProblem = LayoutProblem::None;
    FormatProblem formatProblem = FormatProblem::None;
    JournalVerdict verdict = JournalVerdict::NothingWritten;
    QemuCheck::Finding qemuFinding = QemuCheck::Finding::None;
    DiskLayout layout;

    explicit operator bool() const { return event != ImageEvent::None; }
};

// An event of `image` with nothing more to name.
inline ImageReport imageReport(ImageEvent event, const std::string& image) {
    ImageReport report;
    report.event = event;
    report.image = image;
    return report;
}

}  // namespace kedro

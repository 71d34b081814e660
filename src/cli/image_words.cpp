/*
 * Turns reports about disk images into the text a user reads; it opens and changes nothing itself.
 * wordsOf picks the sentence by the report's event and fills it from the report's fields, with the
 * smaller functions supplying the phrases for damage, formats and partitions. What path, number
 * and detail mean depends on the event, so the code that makes a report and the case that words it
 * must agree. Refusals and errors start with a bell and an empty line; notes and warnings start
 * with two spaces.
 */
#include "cli/image_words.h"

#include <cstdio>

#include "platform/platform.h"

namespace kedro {

namespace {

// At least two digits, so type 6 shows as 0x06. The buffer has room for five hex digits, more than
// a one-byte partition type needs.
std::string typeNumber(unsigned type) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

std::string whyNoDrive(const Partition& p) {
    switch (noDriveReason(p)) {
        case NoDriveReason::NotFormatted: return "not formatted";
        case NoDriveReason::NotFat: return "not FAT (" + p.fileSystem + ")";
        case NoDriveReason::Hidden: return "hidden " + p.fatType + " (type " + typeNumber(p.type) + ")";
        case NoDriveReason::OtherType: return p.fatType + " in a partition of type " + typeNumber(p.type);
        // The number here is the type of the extended partition around it, not the partition's own
        // type as in the two cases before.
        case NoDriveReason::OtherContainer: return p.fatType + " in an extended partition of type " + typeNumber(p.containerType);
        // Leaves the switch for the sentence below it, which also serves a value outside the list.
        case NoDriveReason::NoLetterLeft: break;
    }
    return p.fatType + ", with no drive letter left";
}

// The std::string comes first because adding a char to a bare literal would move a pointer instead
// of joining text. The word is in lower case for use inside a sentence; messages that begin with
// it spell "Drive" themselves.
std::string drive(const ImageReport& r) { return std::string("drive ") + r.letter + ":"; }

// Completes "would have" in the Discarded message, so each phrase has to start with a past
// participle.
std::string wouldHave(JournalVerdict verdict) {
    switch (verdict) {
        case JournalVerdict::Finished: return "found the interrupted exchange finished and put nothing back";
        case JournalVerdict::NothingWritten: return "found nothing written and put nothing back";
        case JournalVerdict::HalfWritten: return "put the disk image back as it was before the interrupted exchange";
        case JournalVerdict::Foreign: return "put nothing back: the image holds bytes the exchange neither found nor wrote";
    }
    return {};
}

}  // namespace

// These phrases go between parentheses in the DamagedVolume message, hence no capital and no full
// stop. The default takes the problems not named here, so a newly added one gets the general
// wording without any warning from the compiler.
std::string damageWords(FatProblem problem) {
    switch (problem) {
        case FatProblem::ChainLoops: return "a cluster chain loops";
        case FatProblem::ChainsCross: return "a cluster chain crosses another";
        case FatProblem::PastEnd: return "a cluster past the volume's end";
        case FatProblem::SizeDisagrees: return "a file's size disagrees with its clusters";
        case FatProblem::FolderLoops: return "a folder loops";
        case FatProblem::NotFat: return "its boot sector is not a FAT boot sector";
        default: return "its file system cannot be read";
    }
}

// None gives an empty string, which would leave empty parentheses in a message; the DamagedVolume
// case tests for None before it calls this.
std::string damageWords(FatDamage damage) {
    switch (damage) {
        case FatDamage::None: return "";
        case FatDamage::PastPartitionEnd: return "its sectors run past its partition's end";
        case FatDamage::PastDiskEnd: return "its sectors run past the disk's end";
    }
    return "";
}

std::string layoutProblemWords(LayoutProblem problem) {
    switch (problem) {
        case LayoutProblem::None: return "";
        case LayoutProblem::ChainLoops: return "the chain of its logical partitions loops";
        case LayoutProblem::OutsideExtended: return "a logical partition lies outside its extended partition";
        case LayoutProblem::Overlap: return "two partitions overlap";
        case LayoutProblem::PastDiskEnd: return "a partition runs past the disk's end";
    }
    return "";
}

// Goes in parentheses after "is not a valid ... image", where "its" stands for the image, so a new
// phrase must read on from there.
std::string formatProblemWords(FormatProblem problem) {
    switch (problem) {
        case FormatProblem::None: return "no problem";
        case FormatProblem::CutShort: return "cut short";
        case FormatProblem::Signature: return "its signature is wrong";
        case FormatProblem::FooterChecksum: return "its footer's checksum fails";
        case FormatProblem::FooterCopyDiffers: return "its footer's copy at the start differs from its footer";
        case FormatProblem::HeaderChecksum: return "its dynamic header's checksum fails";
        case FormatProblem::Version: return "its version is not known";
        case FormatProblem::DiskType: return "its disk type is not one kedro reads";
        case FormatProblem::Sizes: return "its sizes do not add up";
        case FormatProblem::TablePastEnd: return "its block table runs past the file's end";
        case FormatProblem::BlockPastEnd: return "a block entry points past the file's end";
        case FormatProblem::BlockOverlaps: return "a block entry overlaps its tables or another block";
        case FormatProblem::BlockCount: return "its count of blocks does not match its block table";
    }
    return "not known";
}

std::string qemuFindingWords(QemuCheck::Finding finding, long long errors) {
    switch (finding) {
        case QemuCheck::Finding::Errors:
            // 1 gives "1 error" and 3 gives "3 errors"; 0 or less means that no count is known and
            // gives just "errors".
            return errors == 1 ? "1 error" : errors > 1 ? std::to_string(errors) + " errors" : "errors";
        case QemuCheck::Finding::CheckUnfinished: return "qemu-img check cannot finish";
        case QemuCheck::Finding::NotOpened: return "qemu-img cannot open it";
        default: return {};
    }
}

// One line for each partition: the drive it became, such as "Partition 1: drive C: (FAT16)", or
// the reason it has no letter. It serves the messages that refuse an image for its drives, so the
// user sees what the image does hold.
std::string partitionLines(const DiskLayout& layout) {
    std::string lines;
    for (const Partition& p : layout.partitions) {
        std::string shown;
        for (const FatDrive& each : layout.drives) {
            // Drives are matched by partition number, not by their place in the list, since a
            // partition without a letter has no entry among the drives.
            if (each.partition == p.number) shown = std::string("drive ") + each.letter + ": (" + each.fatType + ")";
        }
        lines += "  Partition " + std::to_string(p.number) + ": " + (shown.empty() ? whyNoDrive(p) : shown) + "\n";
    }
    return lines;
}

std::string wordsOf(const ImageReport& r) {
    const std::string image = "Disk image " + r.image;
    const std::string in = " in disk image " + r.image;
    // There is no default label, so a compiler that warns about unhandled enum values can point to
    // an event without words.
    switch (r.event) {
        case ImageEvent::None: return {};
        case ImageEvent::NotDosPath: return "\a\n  ERROR: " + r.path + " is not a valid DOS path!\n\n";
        case ImageEvent::InUse: return "\a\n  ERROR: " + image + " is in use by another program!\n\n";
        case ImageEvent::OpenedElsewhere:
            // The program and its process number are shown together or not at all: an empty detail
            // or a number of 0 gives the general sentence.
            if (r.detail.empty() || r.number == 0) {
                return "\a\n  ERROR: " + image + " is open in another program; close it there first!\n\n";
            }
            return "\a\n  ERROR: " + image + " is open in " + r.detail + " (process " + std::to_string(r.number) +
                   "); close it there first!\n\n";
        case ImageEvent::InterruptedExchange:
            return "\a\n  ERROR: " + image + " holds an interrupted exchange; run kedro on it with write access first!\n\n";
        case ImageEvent::OpenFailed: return "\a\n  Error opening disk image " + r.image + " : " + errorTextFor(r.errorNumber) + "\n\n";
        case ImageEvent::MoreThanOneName:
            return "\a\n  ERROR: " + image + " has more than one name (hard links); kedro cannot keep a journal beside it.\n\n";
        case ImageEvent::Differencing:
            return "\a\n  ERROR: " + r.image + " is a " + r.format +
                   " disk image; convert it to a raw image first (qemu-img convert -O raw).\n\n";
        case ImageEvent::CannotWrite: return "\a\n  ERROR: " + image + " is a " + r.format + " image, which kedro cannot write.\n\n";
        case ImageEvent::Encrypted: return "\a\n  ERROR: " + image + " is encrypted; kedro cannot open it.\n\n";
        case ImageEvent::NotValid:
            return "\a\n  ERROR: " + image + " is not a valid " + r.format + " image (" + formatProblemWords(r.formatProblem) + ").\n\n";
        case ImageEvent::WrittenOnlyOnLinux:
            return "\a\n  ERROR: " + image + " is a " + r.format +
                   " image, which kedro can write only on Linux; convert it to a VHD or VDI image first.\n\n";
        // Here path holds the name of the missing program. In the cases that follow it is the
        // backing file or the library, and for the journal events the journal.
        case ImageEvent::NeedsProgram:
            return "\a\n  ERROR: " + image + " is a " + r.format + " image, which needs " + r.path +
                   "; install the package qemu-utils.\n\n";
        case ImageEvent::MissingBackingFile:
            return "\a\n  ERROR: " + image + " needs its backing file " + r.path + ", which cannot be opened.\n\n";
        case ImageEvent::DamagedContainer:
            // number carries the count of errors here, and qemuFindingWords uses it only for the
            // Errors finding.
            return "\a\n  ERROR: " + image + " is damaged as a " + r.format + " image (" +
                   qemuFindingWords(r.qemuFinding, static_cast<long long>(r.number)) +
                   "); repair it with qemu-img check -r first.\n\n";
        case ImageEvent::LibraryMissing:
            return "\a\n  ERROR: Disk images need " + r.path + ", which could not be loaded : " + r.detail + "\n\n";
        case ImageEvent::ReadFailed: return "\a\n  ERROR: " + image + " could not be read : " + errorTextFor(r.errorNumber) + "\n";
        case ImageEvent::DamagedTable:
            return "\a\n  ERROR: " + image + " has a damaged partition table (" + layoutProblemWords(r.layoutProblem) +
                   "); nothing was changed.\n\n";
        case ImageEvent::GptTable: return "\a\n  ERROR: " + image + " has a GPT partition table, which DOS cannot read.\n\n";
        // The partition lines give the reason for each partition, so the refusal explains itself.
        case ImageEvent::NoFatVolume: return "\a\n  ERROR: " + image + " holds no FAT volume!\n\n" + partitionLines(r.layout);
        case ImageEvent::NoSuchDrive: {
            std::string letters;
            // The space goes in front of each letter but the first: drives C and D give "C: D:".
            for (const FatDrive& each : r.layout.drives) letters += std::string(letters.empty() ? "" : " ") + each.letter + ":";
            return "\a\n  ERROR: " + image + " has no FAT " + drive(r) + " (its FAT drives: " + letters + ")!\n\n" +
                   partitionLines(r.layout);
        }
        case ImageEvent::Opened:
        case ImageEvent::OpenedNoDrive: {
            // A raw image is not named as such: "(drive C: FAT16 at sector 63)", against "(VHD,
            // drive C: FAT16 at sector 63)" where the format is VHD. number is the sector shown.
            std::string line = "  Disk image: " + r.image + " (";
            if (r.format != "raw") line += r.format + ", ";
            if (r.event == ImageEvent::OpenedNoDrive) return line + "no path names a drive of it)\n";
            return line + drive(r) + " " + r.fatType + " at sector " + std::to_string(r.number) + ")\n";
        }
        case ImageEvent::DamagedVolume: {
            // fatDamage wins where it is set; fatProblem is looked at only when it is None.
            const std::string reason = r.fatDamage != FatDamage::None ? damageWords(r.fatDamage) : damageWords(r.fatProblem);
            return "\a\n  ERROR: The FAT volume of " + drive(r) + in + " is damaged (" + reason +
                   "); check it with a disk checker first. Nothing was changed.\n\n";
        }
        // number is the sector size in bytes here, not a position.
        case ImageEvent::OtherSectorSize:
            return "\a\n  ERROR: Drive " + std::string(1, r.letter) + ":" + in + " has sectors of " + std::to_string(r.number) +
                   " bytes; kedro reads only 512-byte sectors.\n\n";
        case ImageEvent::RootFull: return "\a\n  ERROR: The root folder of " + drive(r) + in + " is full.\n\n";
        case ImageEvent::NoRoom:
            // Free space is rounded down and the need up, so a small shortage still shows: 10000
            // bytes free and 10100 needed give 9 KiB and 10 KiB. With plain division both would
            // read 9.
            return "\a\n  ERROR: Drive " + std::string(1, r.letter) + ":" + in + " has no room for the new Server file (" +
                   std::to_string(r.number / 1024) + " KiB free, " + std::to_string((r.needed + 1023) / 1024) + " KiB needed).\n\n";
        case ImageEvent::JournalNotWritable:
            return "\a\n  Error writing journal file " + r.path + " : " + errorTextFor(r.errorNumber) + "\n\n";
        case ImageEvent::PutBackFailed:
            return "\a\n  Error putting back disk image " + r.image + " from journal " + r.path + " : " + errorTextFor(r.errorNumber) + "\n";
        // The message gives the whole command for dropping the journal, so it must change along
        // with the names of these options.
        case ImageEvent::Foreign:
            return "\a\n  ERROR: " + image +
                   " holds bytes that the interrupted exchange neither found nor wrote, so it was not put back; kedro --image " +
                   r.image + " --discard-journal drops journal " + r.path + "; check the volume afterwards.\n\n";
        case ImageEvent::InTheWay:
            return "\a\n  ERROR: " + r.path + " is in the way of disk image " + r.image + "'s journal; move it away first.\n\n";
        case ImageEvent::OtherImagesJournal:
            return "\a\n  ERROR: Journal " + r.path + " belongs to another disk image; nothing was changed.\n\n";
        case ImageEvent::HadFinished:
            return "  The interrupted exchange in disk image " + r.image + " had finished; its journal was removed.\n";
        case ImageEvent::PutBack: return "  The disk image " + r.image + " was put back as it was before an interrupted exchange.\n";
        case ImageEvent::NoJournal: return "  " + image + " has no journal; nothing was changed.\n";
        // verdict tells what the journal would have led to had it been kept; the words report that
        // and do not mean it was done.
        case ImageEvent::Discarded:
            return "  Journal " + r.path + " would have " + wouldHave(r.verdict) + "; it was removed, and the image left as it is.\n";
        case ImageEvent::JournalNotWritten:
            return "\a\n  Error writing journal file " + r.path + " : " + errorTextFor(r.errorNumber) + "\n";
        // This event promises that the image is already put back, while WriteFailedLeft leaves
        // that to the next run. Reporting one for the other would mislead the user about the state
        // of the image.
        case ImageEvent::WriteFailed:
            return "\a\n  Error writing disk image " + r.image + " : " + errorTextFor(r.errorNumber) +
                   "  The disk image has been put back as it was; nothing was changed.\n\n";
        case ImageEvent::WriteFailedLeft:
            return "\a\n  Error writing disk image " + r.image + " : " + errorTextFor(r.errorNumber) +
                   "  The next run of kedro on this image will put it back as it was.\n\n";
        case ImageEvent::ReadBackDiffers:
            return "\a\n  ERROR: The new Server file read back from disk image " + r.image +
                   " differs from the one written; the image has been put back.\n\n";
        // This warning and the next add no line end after the error text, unlike the messages
        // above, so how errorTextFor ends its text shows here.
        case ImageEvent::JournalNotRemoved:
            return "  WARNING: Journal " + r.path + " could not be removed : " + errorTextFor(r.errorNumber);
        case ImageEvent::JournalFolderNotFlushed:
            return "  WARNING: Folder of " + r.path + " could not be flushed : " + errorTextFor(r.errorNumber);
    }
    return {};
}

// Keeps the order of the reports. A report with the event None adds nothing, and an empty list
// gives an empty string.
std::string wordsOf(const ImageReports& reports) {
    std::string text;
    for (const ImageReport& report : reports) text += wordsOf(report);
    return text;
}

}  // namespace kedro

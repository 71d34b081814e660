/*
 * Builds the texts of the disk-image refusals from plain values. Apart from damageWords(), which
 * gives a fragment to set into a sentence, each text is complete with its bell and line breaks,
 * and error numbers are put into words by errorTextFor(). checkedBeforeWriting() builds no text:
 * it decides which containers must pass a check, whose result damagedContainerRefusal() then
 * words.
 */
#include "platform/disk_image/image_messages.h"

#include "platform/platform.h"

namespace kedro {

// A problem without a case of its own still gets words, but only the general ones, so a new
// FatProblem value needs a case here to be told apart.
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

// The reason stands in brackets inside the sentence, so it has to be a fragment without a full
// stop, as damageWords() gives.
std::string damagedVolume(char letter, const std::string& image, const std::string& reason) {
    // The first literal is made a std::string because adding a char to a bare literal would move
    // the pointer instead of joining text.
    return std::string("\a\n  ERROR: The FAT volume of drive ") + letter + ": in disk image " + image + " is damaged (" +
           reason + "); check it with a disk checker first. Nothing was changed.\n\n";
}

// Free space is rounded down and needed space up, so a shortage stays visible in KiB: 1025 bytes
// free and 1026 needed read as 1 and 2, not as 1 and 1.
std::string noRoomOnDrive(char letter, const std::string& image, std::uint64_t freeBytes, std::uint64_t neededBytes) {
    return std::string("\a\n  ERROR: Drive ") + letter + ": in disk image " + image + " has no room for the new Server file (" +
           std::to_string(freeBytes / 1024) + " KiB free, " + std::to_string((neededBytes + 1023) / 1024) +
           " KiB needed).\n\n";
}

std::string rootFolderFull(char letter, const std::string& image) {
    return std::string("\a\n  ERROR: The root folder of drive ") + letter + ": in disk image " + image + " is full.\n\n";
}

std::string otherSectorSize(char letter, const std::string& image, unsigned bytes) {
    return std::string("\a\n  ERROR: Drive ") + letter + ": in disk image " + image + " has sectors of " +
           std::to_string(bytes) + " bytes; kedro reads only 512-byte sectors.\n\n";
}

std::string notValidImage(const std::string& image, const std::string& format, const std::string& reason) {
    return "\a\n  ERROR: Disk image " + image + " is not a valid " + format + " image (" + reason + ").\n\n";
}

std::string writtenOnlyOnLinux(const std::string& image, const std::string& format) {
    return "\a\n  ERROR: Disk image " + image + " is a " + format +
           " image, which kedro can write only on Linux; convert it to a VHD or VDI image first.\n\n";
}

std::string imageInUse(const std::string& image) {
    return "\a\n  ERROR: Disk image " + image + " is in use by another program!\n\n";
}

std::string errorOpening(const std::string& image, int errorNumber) {
    return "\a\n  Error opening disk image " + image + " : " + errorTextFor(errorNumber) + "\n\n";
}

// Ends in one line break where the other messages here end in two.
std::string journalNotWritten(const std::string& journal, int errorNumber) {
    return "\a\n  Error writing journal file " + journal + " : " + errorTextFor(errorNumber) + "\n";
}

// The match is exact, and a driver not listed is opened without a check. The opening code in
// image_opening.cpp asks here too, so a name added changes both ways in.
bool checkedBeforeWriting(const std::string& driver) {
    return driver == "qcow2" || driver == "vmdk" || driver == "vhdx" || driver == "qed" || driver == "parallels";
}

std::string damagedContainerRefusal(const std::string& imagePath, const std::string& formatName, const QemuCheck& check) {
    // Tested before the damage flag, so a verdict holding both names the file that is missing
    // rather than advising a repair.
    if (!check.missingBackingFile.empty()) {
        return "\a\n  ERROR: Disk image " + imagePath + " needs its backing file " + check.missingBackingFile +
               ", which cannot be opened.\n\n";
    }
    if (!check.damaged) return {};
    return "\a\n  ERROR: Disk image " + imagePath + " is damaged as a " + formatName + " image (" + check.reason +
           "); repair it with qemu-img check -r first.\n\n";
}

std::string openElsewhereRefusal(const std::string& imagePath, const OtherOpener& who) {
    // Both the name and the process number are needed: a name with process 0, or a number without
    // a name, falls back to the unnamed wording.
    if (who.program.empty() || who.process == 0) {
        return "\a\n  ERROR: Disk image " + imagePath + " is open in another program; close it there first!\n\n";
    }
    return "\a\n  ERROR: Disk image " + imagePath + " is open in " + who.program + " (process " +
           std::to_string(who.process) + "); close it there first!\n\n";
}

}  // namespace kedro

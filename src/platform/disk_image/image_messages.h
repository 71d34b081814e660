// The words of the disk-image platform's refusals, in one place: the layers below it (the FAT
// layer, the partition reader, the formats) tell what went wrong as values.
#pragma once

#include <cstdint>
#include <string>

#include "platform/disk_image/fat_volume.h"
#include "platform/disk_image/host_file.h"
#include "platform/disk_image/qemu_formats.h"

namespace kedro {

// A damaged volume's reason in a few words: "a cluster chain loops".
std::string damageWords(FatProblem problem);

std::string damagedVolume(char letter, const std::string& image, const std::string& reason);
std::string noRoomOnDrive(char letter, const std::string& image, std::uint64_t freeBytes, std::uint64_t neededBytes);
std::string rootFolderFull(char letter, const std::string& image);
std::string otherSectorSize(char letter, const std::string& image, unsigned bytes);
std::string notValidImage(const std::string& image, const std::string& format, const std::string& reason);
std::string writtenOnlyOnLinux(const std::string& image, const std::string& format);
std::string imageInUse(const std::string& image);
std::string errorOpening(const std::string& image, int errorNumber);
// The journal beside the image could not be made: its path, and why.
std::string journalNotWritten(const std::string& journal, int errorNumber);
// qemu-img check's verdict on `imagePath`, a `formatName` image (as shown: "qcow2"): the
// refusal, or empty where it may be written.
std::string damagedContainerRefusal(const std::string& imagePath, const std::string& formatName, const QemuCheck& check);
// Another program holds the image open: named, with its process, where it could be seen.
std::string openElsewhereRefusal(const std::string& imagePath, const OtherOpener& who);

}  // namespace kedro

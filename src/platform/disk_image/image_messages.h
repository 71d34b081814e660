// The refusals of an image that a run must not write, worded in one place.
#pragma once

#include <string>

#include "platform/disk_image/host_file.h"
#include "platform/disk_image/qemu_formats.h"

namespace kedro {

// qemu-img check's verdict on `imagePath`, a `formatName` image (as shown: "qcow2"): the
// refusal, or empty where it may be written.
std::string damagedContainerRefusal(const std::string& imagePath, const std::string& formatName, const QemuCheck& check);
// Another program holds the image open: named, with its process, where it could be seen.
std::string openElsewhereRefusal(const std::string& imagePath, const OtherOpener& who);

}  // namespace kedro

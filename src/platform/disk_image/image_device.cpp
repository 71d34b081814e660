/*
 * Turns an image's format into either an open block device or a finished refusal text.
 * openImageDevice() first turns away the verdicts that cannot be served, then lets
 * qemuDriverServing() choose the way: a driver name leads through servedByQemu(), an empty one to
 * a RawBlockDevice over the caller's descriptor. Error numbers do not leave this code; they are
 * worked into the message, so a caller tells failure by the missing device.
 */
#include "platform/disk_image/image_device.h"

#include <cerrno>

#include "platform/disk_image/image_messages.h"
#include "platform/disk_image/qemu_formats.h"
#include "platform/disk_image/raw_block_device.h"
#include "platform/platform.h"

namespace kedro {

namespace {

ImageDevice refused(std::string message) { return {nullptr, std::move(message)}; }

// Gives the same text as errorOpening() in the messages, so a change of wording has to be made in
// both.
std::string openingError(const std::string& imagePath, int errorNumber) {
    return "\a\n  Error opening disk image " + imagePath + " : " + errorTextFor(errorNumber) + "\n\n";
}

ImageDevice servedByQemu(const std::string& imagePath, const ImageFormat& format, bool readOnly, SystemCalls& calls) {
    const std::unique_ptr<QemuFormats> qemu = systemQemuFormats(calls);
    // A container that a run writes is checked first: a damaged one would read zeros where
    // its data is gone, and be written over them.
    const bool checking = !readOnly && checkedBeforeWriting(format.driver);
    // Asked before the check and the open, so that a missing program is named with the package to
    // install.
    const std::string missing = qemu->missingProgram(checking);
    if (!missing.empty()) {
        return refused("\a\n  ERROR: Disk image " + imagePath + " is a " + format.name + " image, which needs " + missing +
                       "; install the package qemu-utils.\n\n");
    }
    if (checking) {
        QemuCheck verdict;
        // An error here means the check itself could not be made; the verdict is looked at only
        // after a 0.
        if (const int error = qemu->check(imagePath, format.driver, verdict); error != 0) {
            return refused(openingError(imagePath, error));
        }
        const std::string refusal = damagedContainerRefusal(imagePath, format.name, verdict);
        if (!refusal.empty()) return refused(refusal);
    }
    std::unique_ptr<BlockDevice> device;
    const int error = qemu->open(imagePath, format.driver, readOnly, device);
    if (error == ELIBACC) return refused(qemu->libraryRefusal());
    if (error != 0) return refused(openingError(imagePath, error));
    return {std::move(device), {}};
}

}  // namespace

std::string qemuDriverServing(const ImageFormat& format) {
    switch (format.native) {
        case NativeFormat::DynamicVhd: return "vpc";
        case NativeFormat::Vdi: return "vdi";
        default: return format.driver;
    }
}

ImageDevice openImageDevice(int fd, const std::string& imagePath, const ImageFormat& format, bool readOnly,
                            SystemCalls& calls) {
    switch (format.verdict) {
        case FormatVerdict::Differencing:
            return refused("\a\n  ERROR: " + imagePath + " is a " + format.name +
                           " disk image; convert it to a raw image first (qemu-img convert -O raw).\n\n");
        case FormatVerdict::CannotWrite:
            return refused("\a\n  ERROR: Disk image " + imagePath + " is a " + format.name +
                           " image, which kedro cannot write.\n\n");
        case FormatVerdict::Encrypted:
            return refused("\a\n  ERROR: Disk image " + imagePath + " is encrypted; kedro cannot open it.\n\n");
        case FormatVerdict::Served: break;
    }
    if (const std::string driver = qemuDriverServing(format); !driver.empty()) {
        // The caller's format is const, so the chosen driver goes into a copy.
        // checkedBeforeWriting() judges by that name, and "vpc" and "vdi" are opened without a
        // check.
        ImageFormat served = format;
        served.driver = driver;
        return servedByQemu(imagePath, served, readOnly, calls);
    }
    // A fixed VHD's footer lies past the disk, where no write reaches.
    const std::uint64_t whole = format.dataLength / BlockDevice::kSectorSize * BlockDevice::kSectorSize;
    // With 512-byte sectors, a dataLength of 1300 gives 1300 / 512 * 512 = 1024: a partial last
    // sector is left out.
    return {std::make_unique<RawBlockDevice>(fd, whole, calls), {}};
}

}  // namespace kedro

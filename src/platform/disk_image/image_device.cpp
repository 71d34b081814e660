#include "platform/disk_image/image_device.h"

#include "platform/disk_image/loaded_library.h"
#include "platform/disk_image/nbd_block_device.h"
#include "platform/disk_image/nbd_library.h"
#include "platform/disk_image/raw_block_device.h"
#include "platform/platform.h"

namespace kedro {

namespace {

ImageDevice refused(std::string message) { return {nullptr, std::move(message)}; }

ImageDevice servedByQemu(const std::string& imagePath, const ImageFormat& format, const std::string& driver, bool readOnly) {
    const std::string server = programOnPath("qemu-nbd");
    if (server.empty()) {
        return refused("\a\n  ERROR: Disk image " + imagePath + " is a " + format.name +
                       " image, which needs qemu-nbd; install the package qemu-utils.\n\n");
    }
    // Loaded only now: raw images never load it.
    if (!nbdLoad().loaded()) return refused(nbdLoad().missingText());
    int errorNumber = 0;
    std::unique_ptr<BlockDevice> device = NbdBlockDevice::open(server, imagePath, driver, readOnly, errorNumber);
    if (!device) return refused("\a\n  Error opening disk image " + imagePath + " : " + errorTextFor(errorNumber) + "\n\n");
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
        return servedByQemu(imagePath, format, driver, readOnly);
    }
    // A fixed VHD's footer lies past the disk, where no write reaches.
    const std::uint64_t whole = format.dataLength / BlockDevice::kSectorSize * BlockDevice::kSectorSize;
    return {std::make_unique<RawBlockDevice>(fd, whole, calls), {}};
}

}  // namespace kedro

// The block device of an image, as its format asks: a raw image or fixed VHD in this
// process, the formats QEMU writes through qemu-nbd, and a refusal for the rest.
#pragma once

#include <memory>
#include <string>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/posix/system_calls.h"

namespace kedro {

struct ImageDevice {
    std::unique_ptr<BlockDevice> device;
    std::string refusal;  // the message, when there is no device
};

// The QEMU block driver that serves `format` through qemu-nbd: its own, or for a dynamic VHD
// and a VDI (which openFormatDevice() also serves) "vpc" and "vdi"; empty for what is read
// here in place (a raw image, a fixed VHD).
std::string qemuDriverServing(const ImageFormat& format);

// The disk of the image at `imagePath`, open as `fd` and locked by the caller, in `format`.
ImageDevice openImageDevice(int fd, const std::string& imagePath, const ImageFormat& format, bool readOnly,
                            SystemCalls& calls = realSystemCalls());

}  // namespace kedro

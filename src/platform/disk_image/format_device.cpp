/*
 * Holds what the image formats share: the test of a request's bounds, the writing of held tables,
 * the choice of an opener by format, and the put-back of an image. Held ranges reach the file only
 * through writeHeldTables(), which does not flush, so a caller that needs them durable calls
 * flush() afterwards. Errors come back at once, with any earlier writes left in place.
 */
#include "platform/disk_image/format_device.h"

#include "platform/disk_image/plain_image_device.h"
#include "platform/disk_image/vdi_device.h"
#include "platform/disk_image/vhd_device.h"

namespace kedro {


int FormatDevice::flush() {
    if (const int error = file_.flush(); error != 0) return error;
    return 0;
}

int FormatDevice::checkRequest(std::uint64_t offset, std::size_t count, bool writing) const {
    // `offset > size_` is tested first so that the subtraction cannot wrap. On a disk of 1024
    // bytes, 1024 bytes at offset 512 exceed the 512 left and give EINVAL.
    if (offset % kSectorSize != 0 || count % kSectorSize != 0 || offset > size_ || count > size_ - offset) return EINVAL;
    return writing && readOnly_ ? EROFS : 0;
}

int FormatDevice::writeHeldTables() {
    for (const FileRange& range : heldTableWrites()) {
        if (const int error = file_.writeAt(range.offset, range.bytes.data(), range.bytes.size()); error != 0) return error;
    }
    return 0;
}

int openFormatDevice(HostFile& file, const ImageFormat& format, bool readOnly, std::unique_ptr<FormatDevice>& device,
                     FormatProblem& problem) {
    problem = FormatProblem::None;
    if (format.verdict != FormatVerdict::Served || !format.driver.empty()) return refusal(problem, FormatProblem::DiskType);
    std::uint64_t length = 0;
    if (const int error = file.length(length); error != 0) return error;
    switch (format.native) {
        case NativeFormat::Raw:
        case NativeFormat::FixedVhd: return openPlainImage(file, format.native, length, readOnly, device, problem);
        case NativeFormat::DynamicVhd: return openDynamicVhd(file, length, readOnly, device, problem);
        case NativeFormat::Vdi: return openVdi(file, length, readOnly, device, problem);
        case NativeFormat::None: break;
    }
    return refusal(problem, FormatProblem::DiskType);
}

int putBackFormat(HostFile& file, const std::vector<FileRange>& originals, std::uint64_t length,
                  const std::vector<FileRange>& end) {
    // The order matters: the length is asked after these writes, and `end` is written last, onto
    // the file at its old length. Each step writes fixed bytes, so a put-back that was interrupted
    // can be run again from the start.
    for (const FileRange& range : originals) {
        if (const int error = file.writeAt(range.offset, range.bytes.data(), range.bytes.size()); error != 0) return error;
    }
    std::uint64_t now = 0;
    if (const int error = file.length(now); error != 0) return error;
    // Only a file this run made longer is cut.
    if (now > length) {
        if (const int error = file.cutTo(length); error != 0) return error;
    }
    for (const FileRange& range : end) {
        if (const int error = file.writeAt(range.offset, range.bytes.data(), range.bytes.size()); error != 0) return error;
    }
    return 0;
}

}  // namespace kedro

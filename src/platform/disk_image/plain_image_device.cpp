/*
 * Serves a disk whose sectors lie in the host file in order from its first byte, so a disk offset
 * is also the file offset. openPlainImage() settles the disk's size and, for a fixed VHD, checks
 * the footer after the data before a device is made. Reads and writes then pass checkRequest() and
 * go straight to the file, while the footer bytes stay with the device for endWhenOpened().
 */
#include "platform/disk_image/plain_image_device.h"

#include <cerrno>

#include "platform/disk_image/format_bytes.h"

namespace kedro {

int PlainImageDevice::read(std::uint64_t offset, void* buffer, std::size_t count) {
    if (const int error = checkRequest(offset, count, false); error != 0) return error;
    // Straight into the caller's buffer: a read of a megabyte takes no second one.
    auto* out = static_cast<char*>(buffer);
    // readAt() may deliver less than was asked, so each turn resumes at `done`; a turn that got
    // nothing must leave, or the loop would never end.
    for (std::size_t done = 0; done < count;) {
        std::size_t got = 0;
        if (const int error = file_.readAt(offset + done, out + done, count - done, got); error != 0) return error;
        if (got == 0) return EIO;  // the file ends before the disk it holds
        done += got;
    }
    return 0;
}

int PlainImageDevice::write(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (const int error = checkRequest(offset, count, true); error != 0) return error;
    if (const int error = file_.writeAt(offset, buffer, count); error != 0) return error;
    return 0;
}

std::vector<FileRange> PlainImageDevice::endWhenOpened() const {
    if (footer_.bytes.empty()) return {};
    return {{lengthWhenOpened() - VhdFooter::kSize, footer_.bytes}};
}

int openPlainImage(HostFile& file, NativeFormat format, std::uint64_t length, bool readOnly,
                   std::unique_ptr<FormatDevice>& device, FormatProblem& problem) {
    constexpr std::uint64_t sector = BlockDevice::kSectorSize;
    if (format == NativeFormat::Raw) {
        // A trailing part sector is left out of the disk: 1300 bytes give 1024.
        device = std::make_unique<PlainImageDevice>(file, length / sector * sector, length, readOnly, VhdFooter{});
        return 0;
    }
    VhdFooter footer;
    bool whole = false;
    // Must precede the subtraction below, which would wrap round in unsigned arithmetic.
    if (length < VhdFooter::kSize) return refusal(problem, FormatProblem::CutShort);
    if (const int error = readFully(file, length - VhdFooter::kSize, VhdFooter::kSize, footer.bytes, whole); error != 0) return error;
    if (!whole) return refusal(problem, FormatProblem::CutShort);
    if (!footer.hasCookie()) return refusal(problem, FormatProblem::Signature);
    if (!vhdChecksumHolds(footer.bytes, 64)) return refusal(problem, FormatProblem::FooterChecksum);
    if (footer.diskType() != VhdFooter::kFixed) return refusal(problem, FormatProblem::DiskType);
    // The disk is all that lies before the footer; the size it records must fit there.
    const std::uint64_t data = (length - VhdFooter::kSize) / sector * sector;
    // A smaller recorded size passes, and the disk still spans all of `data`: a file of 10752
    // bytes gives 10240, even if the footer says 8192.
    if (footer.currentSize() > data) return refusal(problem, FormatProblem::Sizes);
    device = std::make_unique<PlainImageDevice>(file, data, length, readOnly, std::move(footer));
    return 0;
}

}  // namespace kedro

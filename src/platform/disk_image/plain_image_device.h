// A disk that lies in the file as it is, from its first byte: a raw image (the whole file),
// or a fixed VHD (all but the footer at its end, which no write reaches).
#pragma once

#include "platform/disk_image/format_device.h"
#include "platform/disk_image/vhd_footer.h"

namespace kedro {

class PlainImageDevice final : public FormatDevice {
public:
    // `footer` empty for a raw image.
    PlainImageDevice(HostFile& file, std::uint64_t size, std::uint64_t length, bool readOnly, VhdFooter footer)
        : FormatDevice(file, size, length, readOnly), footer_(std::move(footer)) {}

    int read(std::uint64_t offset, void* buffer, std::size_t count) override;
    int write(std::uint64_t offset, const void* buffer, std::size_t count) override;
    std::vector<FileRange> endWhenOpened() const override;
    std::string identity() const override { return footer_.bytes.empty() ? std::string() : footer_.uniqueId(); }

private:
    VhdFooter footer_;
};

// A raw image of `length` bytes, or a fixed VHD whose footer is checked.
int openPlainImage(HostFile& file, NativeFormat format, std::uint64_t length, bool readOnly,
                   std::unique_ptr<FormatDevice>& device, FormatProblem& problem);

}  // namespace kedro

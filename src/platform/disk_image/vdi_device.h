// A VDI, fixed or dynamic: its header (signature 0xBEDA107F at 64, little-endian fields), the
// block map (each disk block's index among the blocks stored, 0xFFFFFFFF or 0xFFFFFFFE for
// none, read as zeros), and the stored blocks one after another from the data offset.
#pragma once

#include "platform/disk_image/format_device.h"
#include "platform/disk_image/held_tables.h"

namespace kedro {

class VdiDevice final : public FormatDevice {
public:
    struct Layout {
        HeldTable header;  // from the file's start: the count of blocks stored is at 388
        HeldTable map;     // the block map, and its padding to a sector
        std::uint64_t dataAt = 0;
        std::uint64_t blockSize = 0;
        std::uint64_t diskSize = 0;
    };

    VdiDevice(HostFile& file, std::uint64_t length, bool readOnly, Layout layout)
        : FormatDevice(file, layout.diskSize, length, readOnly), layout_(std::move(layout)) {}

    int read(std::uint64_t offset, void* buffer, std::size_t count) override;
    int write(std::uint64_t offset, const void* buffer, std::size_t count) override;
    std::vector<FileRange> heldTableWrites() const override { return held(false); }
    std::vector<FileRange> originalsOfHeldTables() const override { return held(true); }
    void forgetHeld() override;
    std::string identity() const override { return layout_.header.original.substr(392, 16); }

private:
    std::uint32_t entry(std::uint64_t block) const;
    std::vector<FileRange> held(bool originals) const;
    // A new stored block past those the header counts, written whole: 0 or an error number.
    int allocate(std::uint64_t block, std::uint64_t within, const char* bytes, std::size_t count);

    Layout layout_;
};

int openVdi(HostFile& file, std::uint64_t length, bool readOnly, std::unique_ptr<FormatDevice>& device,
            FormatProblem& problem);

}  // namespace kedro

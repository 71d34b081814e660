// A dynamic VHD: the footer at the end (its copy at the start), the dynamic header, the block
// allocation table (big-endian sector numbers, 0xFFFFFFFF for none), and blocks, each a bitmap
// of its sectors present (a clear bit reads as zeros) and then its data.
#pragma once

#include <map>

#include "platform/disk_image/format_device.h"
#include "platform/disk_image/held_tables.h"
#include "platform/disk_image/vhd_footer.h"

namespace kedro {

class VhdDevice final : public FormatDevice {
public:
    struct Layout {
        VhdFooter footer;
        std::uint64_t footerAt = 0;
        std::uint64_t blockSize = 0;
        std::uint64_t bitmapSize = 0;  // a whole number of sectors
        HeldTable table;               // the allocation table, and its padding to a sector
        std::uint32_t entries = 0;
    };

    VhdDevice(HostFile& file, std::uint64_t length, bool readOnly, Layout layout);

    int read(std::uint64_t offset, void* buffer, std::size_t count) override;
    int write(std::uint64_t offset, const void* buffer, std::size_t count) override;
    std::vector<FileRange> heldTableWrites() const override { return held(false); }
    std::vector<FileRange> originalsOfHeldTables() const override { return held(true); }
    std::vector<FileRange> endWhenOpened() const override;
    void forgetHeld() override;
    std::string identity() const override { return layout_.footer.uniqueId(); }

private:
    static constexpr std::uint32_t kNoBlock = 0xFFFFFFFF;

    std::uint32_t entry(std::uint64_t block) const;
    std::uint64_t dataAt(std::uint64_t block) const;
    std::vector<FileRange> held(bool originals) const;
    // The block's bitmap, read once and kept: 0 or an error number.
    int bitmapOf(std::uint64_t block, HeldTable*& bitmap);
    // A new block where the footer stands, the footer moved past it first.
    int allocate(std::uint64_t block);

    Layout layout_;
    std::uint64_t footerAtOpening_;
    std::map<std::uint64_t, HeldTable> bitmaps_;
};

int openDynamicVhd(HostFile& file, std::uint64_t length, bool readOnly, std::unique_ptr<FormatDevice>& device,
                   FormatProblem& problem);

}  // namespace kedro

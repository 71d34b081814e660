/*
 * Serves a dynamic VHD, where each disk block is stored as a sector bitmap followed by its data
 * and is found through a table of sector numbers. openDynamicVhd checks the layout once, and the
 * device's reads and writes depend on it. Data, new blocks and the moved footer are written to the
 * file at once, while table entries and bitmap bits of existing blocks change in memory only. held
 * lists those changes as file ranges, and forgetHeld returns to the state at opening. Bitmaps are
 * read when a block is first touched and then kept.
 */
#include "platform/disk_image/vhd_device.h"

#include <algorithm>
#include <cstring>

#include "platform/disk_image/format_bytes.h"

namespace kedro {

namespace {

constexpr std::uint64_t kSector = BlockDevice::kSectorSize;
constexpr std::size_t kHeaderSize = 1024;
// 256 MiB, which keeps the product of a 32-bit entry count and the block size below 2^60.
constexpr std::uint64_t kLargestBlock = 256u << 20;

// Half-open ranges: two that only touch, such as 0 to 512 and 512 to 1024, do not overlap.
bool overlaps(std::uint64_t from, std::uint64_t to, std::uint64_t otherFrom, std::uint64_t otherTo) {
    return from < otherTo && otherFrom < to;
}

bool present(const HeldTable& bitmap, std::uint64_t sector) {
    // The highest bit of a byte stands for its first sector: sector 10 is in byte 1 under mask
    // 0x20.
    return (static_cast<unsigned char>(bitmap.current[sector / 8]) >> (7 - sector % 8) & 1) != 0;
}

}  // namespace

VhdDevice::VhdDevice(HostFile& file, std::uint64_t length, bool readOnly, Layout layout)
    : FormatDevice(file, layout.footer.currentSize(), length, readOnly),
      layout_(std::move(layout)),
      footerAtOpening_(layout_.footerAt) {}

std::uint32_t VhdDevice::entry(std::uint64_t block) const {
    return static_cast<std::uint32_t>(bigEndian(layout_.table.current, static_cast<std::size_t>(block * 4), 4));
}

// Only meaningful for a block that has an entry: the entry points at the bitmap, and the data
// starts right after it.
std::uint64_t VhdDevice::dataAt(std::uint64_t block) const { return entry(block) * kSector + layout_.bitmapSize; }

// The block must have an entry, or the offset would be computed from the no-block marker. `bitmap`
// points into the cache, so changes made through it are what held later reports, and forgetHeld
// ends its use.
int VhdDevice::bitmapOf(std::uint64_t block, HeldTable*& bitmap) {
    auto found = bitmaps_.find(block);
    if (found == bitmaps_.end()) {
        HeldTable read;
        read.offset = entry(block) * kSector;
        bool whole = false;
        const int error = readFully(file_, read.offset, static_cast<std::size_t>(layout_.bitmapSize), read.original, whole);
        if (error != 0) return error;
        if (!whole) return EIO;  // checked when opened: the file was cut since
        read.current = read.original;
        found = bitmaps_.emplace(block, std::move(read)).first;
    }
    bitmap = &found->second;
    return 0;
}

int VhdDevice::read(std::uint64_t offset, void* buffer, std::size_t count) {
    if (const int error = checkRequest(offset, count, false); error != 0) return error;
    auto* out = static_cast<char*>(buffer);
    while (count > 0) {
        const std::uint64_t block = offset / layout_.blockSize;
        const std::uint64_t within = offset % layout_.blockSize;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, layout_.blockSize - within));
        if (entry(block) == kNoBlock) {
            std::memset(out, 0, n);
        } else {
            HeldTable* bitmap = nullptr;
            if (const int error = bitmapOf(block, bitmap); error != 0) return error;
            // Runs of sectors alike: present ones from the file, the others zeros.
            for (std::size_t done = 0; done < n;) {
                const std::uint64_t first = (within + done) / kSector;
                // `first` is counted from the block's start, as the bitmap is. The loop moves in
                // whole sectors, so it needs an offset and count that are multiples of the sector
                // size.
                const bool here = present(*bitmap, first);
                std::size_t run = kSector;
                while (done + run < n && present(*bitmap, first + run / kSector) == here) run += kSector;
                if (here) {
                    std::string bytes;
                    bool whole = false;
                    // A run never leaves its block, so its bytes are contiguous in the file and
                    // one read is enough.
                    if (const int error = readFully(file_, dataAt(block) + within + done, run, bytes, whole); error != 0) return error;
                    if (!whole) return EIO;
                    bytes.copy(out + done, run);
                } else {
                    std::memset(out + done, 0, run);
                }
                done += run;
            }
        }
        offset += n;
        out += n;
        count -= n;
    }
    return 0;
}

int VhdDevice::write(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (const int error = checkRequest(offset, count, true); error != 0) return error;
    const auto* in = static_cast<const char*>(buffer);
    while (count > 0) {
        const std::uint64_t block = offset / layout_.blockSize;
        const std::uint64_t within = offset % layout_.blockSize;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, layout_.blockSize - within));
        if (entry(block) == kNoBlock) {
            // Gives the block a table entry and a cached bitmap, which the two calls below depend
            // on.
            if (const int error = allocate(block); error != 0) return error;
        }
        HeldTable* bitmap = nullptr;
        if (const int error = bitmapOf(block, bitmap); error != 0) return error;
        // Data goes before the bits, so a failed write does not mark sectors present that hold
        // nothing.
        if (const int error = file_.writeAt(dataAt(block) + within, in, n); error != 0) return error;
        // A sector that was not present reads as written once the bitmap is: it is held.
        for (std::uint64_t sector = within / kSector; sector < (within + n) / kSector; ++sector) {
            // The same bit order as present(): 1536 bytes at 1024 within the block, with 512-byte
            // sectors, set sectors 2, 3 and 4, masks 0x20, 0x10 and 0x08.
            bitmap->current[sector / 8] = static_cast<char>(bitmap->current[sector / 8] | (0x80 >> (sector % 8)));
        }
        offset += n;
        in += n;
        count -= n;
    }
    return 0;
}

// Puts the new block where the footer stands and moves the footer behind it. With the footer at
// 3072 and 2 MiB blocks, the bitmap takes 3072 to 3584, the data runs to 2100736, where the footer
// goes, and the table entry is 6.
int VhdDevice::allocate(std::uint64_t block) {
    const std::uint64_t at = layout_.footerAt;
    // The sector number has to fit in a 32-bit entry and stay below the marker for no block.
    if (at / kSector >= kNoBlock) return EFBIG;
    // The footer first: a crash after it leaves a valid image that ends in unused space.
    const std::uint64_t footerAt = at + layout_.bitmapSize + layout_.blockSize;
    if (const int error = file_.writeAt(footerAt, layout_.footer.bytes.data(), VhdFooter::kSize); error != 0) return error;
    // Without this flush, the bitmap could reach the disk before the new footer and overwrite the
    // old one, leaving no footer at all.
    if (const int error = file_.flush(); error != 0) return error;
    layout_.footerAt = footerAt;
    // Every sector present: the data past the old end reads as zeros.
    const std::string bitmap(static_cast<std::size_t>(layout_.bitmapSize), '\xff');
    if (const int error = file_.writeAt(at, bitmap.data(), bitmap.size()); error != 0) return error;
    // Current and original are equal because the bitmap is already in the file; nothing of it is
    // left to hold.
    bitmaps_[block] = {at, bitmap, bitmap};
    // The entry changes last and only in memory, so until the table is written the file does not
    // refer to the new block.
    putBigEndian(layout_.table.current, static_cast<std::size_t>(block * 4), 4, at / kSector);
    return 0;
}

std::vector<FileRange> VhdDevice::held(bool originals) const {
    std::vector<FileRange> ranges;
    addChangedUnits(layout_.table, originals, ranges);
    for (const auto& entry : bitmaps_) addChangedUnits(entry.second, originals, ranges);
    return ranges;
}

// The old footer at its old place: the first allocation overwrites it with a bitmap, and no held
// table covers that range.
std::vector<FileRange> VhdDevice::endWhenOpened() const { return {{footerAtOpening_, layout_.footer.bytes}}; }

void VhdDevice::forgetHeld() {
    layout_.table.current = layout_.table.original;
    layout_.footerAt = footerAtOpening_;
    // Cached bitmaps may belong to blocks the restored table no longer has; the others are read
    // again when needed.
    bitmaps_.clear();
}

int openDynamicVhd(HostFile& file, std::uint64_t length, bool readOnly, std::unique_ptr<FormatDevice>& device,
                   FormatProblem& problem) {
    VhdDevice::Layout layout;
    bool whole = false;
    std::string copy;
    if (const int error = readFully(file, 0, VhdFooter::kSize, copy, whole); error != 0) return error;
    // The least a file can hold: footer copy, header and footer. It also keeps the subtractions
    // from `length` below from wrapping.
    if (!whole || length < 2 * VhdFooter::kSize + kHeaderSize) return refusal(problem, FormatProblem::CutShort);
    VhdFooter& footer = layout.footer;
    if (const int error = readFully(file, length - VhdFooter::kSize, VhdFooter::kSize, footer.bytes, whole); error != 0) return error;
    if (!footer.hasCookie()) {
        // Its copy whole at the start, no footer at the end: the file lost its end.
        const bool copyHolds = VhdFooter{copy}.hasCookie() && vhdChecksumHolds(copy, 64);
        return refusal(problem, copyHolds ? FormatProblem::CutShort : FormatProblem::Signature);
    }
    if (!vhdChecksumHolds(footer.bytes, 64)) return refusal(problem, FormatProblem::FooterChecksum);
    if (footer.diskType() != VhdFooter::kDynamic) return refusal(problem, FormatProblem::DiskType);
    // allocate rewrites the footer with unchanged bytes, so the two stay identical however far the
    // disk grows.
    if (copy != footer.bytes) return refusal(problem, FormatProblem::FooterCopyDiffers);
    // Blocks are found by sector numbers: the footer that a new block replaces stands on one.
    if (length % kSector != 0) return refusal(problem, FormatProblem::Sizes);
    layout.footerAt = length - VhdFooter::kSize;

    const std::uint64_t headerAt = footer.dataOffset();
    if (headerAt < VhdFooter::kSize) return refusal(problem, FormatProblem::Sizes);
    // Written as a subtraction because headerAt is a 64-bit value from the file and adding to it
    // could wrap. footerAt is at least a footer and a header long by now.
    if (headerAt > layout.footerAt - kHeaderSize) return refusal(problem, FormatProblem::CutShort);
    std::string header;
    if (const int error = readFully(file, headerAt, kHeaderSize, header, whole); error != 0) return error;
    if (header.compare(0, 8, "cxsparse") != 0) return refusal(problem, FormatProblem::Signature);
    if (!vhdChecksumHolds(header, 36)) return refusal(problem, FormatProblem::HeaderChecksum);
    const std::uint64_t tableAt = bigEndian(header, 16, 8);
    layout.entries = static_cast<std::uint32_t>(bigEndian(header, 28, 4));
    layout.blockSize = bigEndian(header, 32, 4);
    if (!isPowerOfTwo(layout.blockSize) || layout.blockSize < kSector || layout.blockSize > kLargestBlock) {
        return refusal(problem, FormatProblem::Sizes);
    }
    const std::uint64_t size = footer.currentSize();
    // The table must have an entry for every block of the disk, since entry() does not check its
    // index.
    if (size % kSector != 0 || size > layout.entries * layout.blockSize) return refusal(problem, FormatProblem::Sizes);
    // Comes before tableEnd is computed, so that a huge offset cannot wrap the sum and pass the
    // later checks.
    if (tableAt > layout.footerAt) return refusal(problem, FormatProblem::TablePastEnd);
    const std::uint64_t tableEnd = tableAt + layout.entries * std::uint64_t{4};
    if (tableAt < VhdFooter::kSize || overlaps(tableAt, tableEnd, headerAt, headerAt + kHeaderSize)) {
        return refusal(problem, FormatProblem::Sizes);
    }
    if (tableEnd > layout.footerAt) return refusal(problem, FormatProblem::TablePastEnd);
    std::string table;
    if (const int error = readFully(file, tableAt, static_cast<std::size_t>(tableEnd - tableAt), table, whole); error != 0) return error;
    if (!whole) return refusal(problem, FormatProblem::CutShort);

    // Every block inside the file, clear of the footer's copy, the header, the table and the others.
    layout.bitmapSize = alignUp((layout.blockSize / kSector + 7) / 8, kSector);
    const std::uint64_t span = layout.bitmapSize + layout.blockSize;
    std::vector<std::uint64_t> starts;
    for (std::uint32_t i = 0; i < layout.entries; ++i) {
        const std::uint64_t sector = bigEndian(table, std::size_t{i} * 4, 4);
        if (sector == 0xFFFFFFFF) continue;
        const std::uint64_t start = sector * kSector;
        // Blocks must end before the footer, which is where allocate places the next one.
        if (start + span > layout.footerAt) return refusal(problem, FormatProblem::BlockPastEnd);
        if (start < VhdFooter::kSize || overlaps(start, start + span, headerAt, headerAt + kHeaderSize) ||
            overlaps(start, start + span, tableAt, tableEnd)) {
            return refusal(problem, FormatProblem::BlockOverlaps);
        }
        starts.push_back(start);
    }
    // Once sorted, comparing neighbours finds any overlap, including two entries with the same
    // start.
    std::sort(starts.begin(), starts.end());
    for (std::size_t i = 1; i < starts.size(); ++i) {
        if (starts[i - 1] + span > starts[i]) return refusal(problem, FormatProblem::BlockOverlaps);
    }

    // The table's sector padding is held with it, where nothing else lies in it.
    std::uint64_t heldEnd = alignUp(tableEnd, kSector);
    heldEnd = std::min(heldEnd, layout.footerAt);
    if (headerAt >= tableEnd) heldEnd = std::min(heldEnd, headerAt);
    // The first block at or after the table's end; blocks before the table cannot limit its
    // padding. A table ending at 5636 is held up to 6144, or up to 5636 if the header starts
    // there.
    const auto after = std::lower_bound(starts.begin(), starts.end(), tableEnd);
    if (after != starts.end()) heldEnd = std::min(heldEnd, *after);
    layout.table.offset = tableAt;
    if (const int error = readFully(file, tableAt, static_cast<std::size_t>(heldEnd - tableAt), layout.table.original, whole);
        error != 0) {
        return error;
    }
    // Equal copies mean no held changes at the start.
    layout.table.current = layout.table.original;
    device = std::make_unique<VhdDevice>(file, length, readOnly, std::move(layout));
    return 0;
}

}  // namespace kedro

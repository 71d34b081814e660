/*
 * Serves a virtual disk whose blocks are found through a map of 32-bit indices. openVdi checks the
 * header and every map entry, then hands both tables to the device, and read and write rely on
 * those checks instead of repeating them. Block data goes straight to the file, while changes to
 * the map and to the count of stored blocks stay in memory. held reports those changes as file
 * ranges, new or original, and forgetHeld drops them.
 */
#include "platform/disk_image/vdi_device.h"

#include <algorithm>
#include <cstring>

#include "platform/disk_image/format_bytes.h"

namespace kedro {

namespace {

constexpr std::uint64_t kSector = BlockDevice::kSectorSize;
constexpr std::uint32_t kSignature = 0xBEDA107F;
constexpr std::uint32_t kVersion = 0x00010001;  // 1.1, the one VirtualBox writes
constexpr std::uint32_t kDynamic = 1, kFixed = 2;
// One comparison, stored >= kFirstNone, covers both markers; real indices must stay below it.
constexpr std::uint32_t kFirstNone = 0xFFFFFFFE;  // and up: no block (0xFFFFFFFE discarded)
constexpr std::size_t kHeaderEnd = 72 + 384;  // the pre-header and the version 1.1 header (VirtualBox adds 16)
constexpr std::size_t kAllocatedAt = 388;
// 256 MiB. It also bounds the buffer that allocate fills for one block.
constexpr std::uint64_t kLargestBlock = 256u << 20;

}  // namespace

// Reads the map as changed in memory, so a block allocated earlier is seen at once. `block` must
// be below the map's block count, which holds for offsets inside the disk.
std::uint32_t VdiDevice::entry(std::uint64_t block) const {
    return static_cast<std::uint32_t>(littleEndian(layout_.map.current, static_cast<std::size_t>(block * 4), 4));
}

int VdiDevice::read(std::uint64_t offset, void* buffer, std::size_t count) {
    if (const int error = checkRequest(offset, count, false); error != 0) return error;
    auto* out = static_cast<char*>(buffer);
    while (count > 0) {
        const std::uint64_t block = offset / layout_.blockSize;
        const std::uint64_t within = offset % layout_.blockSize;
        // Ends each step at a block boundary, since neighbouring disk blocks may be stored far
        // apart. With 1 MiB blocks, 1024 bytes at 1048064 become 512 bytes of block 0 and 512 of
        // block 1.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, layout_.blockSize - within));
        const std::uint32_t stored = entry(block);
        if (stored >= kFirstNone) {
            std::memset(out, 0, n);
        } else {
            std::string bytes;
            bool whole = false;
            const std::uint64_t at = layout_.dataAt + stored * layout_.blockSize + within;
            if (const int error = readFully(file_, at, n, bytes, whole); error != 0) return error;
            if (!whole) return EIO;  // checked when opened: the file was cut since
            bytes.copy(out, n);
        }
        offset += n;
        out += n;
        count -= n;
    }
    return 0;
}

int VdiDevice::write(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (const int error = checkRequest(offset, count, true); error != 0) return error;
    const auto* in = static_cast<const char*>(buffer);
    while (count > 0) {
        const std::uint64_t block = offset / layout_.blockSize;
        const std::uint64_t within = offset % layout_.blockSize;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, layout_.blockSize - within));
        const std::uint32_t stored = entry(block);
        // A block already stored is overwritten in place and leaves the tables alone; only a
        // missing one goes through allocate. An error part way leaves the earlier steps written.
        const int error = stored >= kFirstNone
                              ? allocate(block, within, in, n)
                              : file_.writeAt(layout_.dataAt + stored * layout_.blockSize + within, in, n);
        if (error != 0) return error;
        offset += n;
        in += n;
        count -= n;
    }
    return 0;
}

int VdiDevice::allocate(std::uint64_t block, std::uint64_t within, const char* bytes, std::size_t count) {
    // The count of stored blocks is also the index of the next free one.
    const auto index = static_cast<std::uint32_t>(littleEndian(layout_.header.current, kAllocatedAt, 4));
    if (index >= kFirstNone) return EFBIG;
    // Written whole: what lies past the counted blocks may be left from a run that stopped.
    std::string stored(static_cast<std::size_t>(layout_.blockSize), '\0');
    std::memcpy(stored.data() + within, bytes, count);
    // With data at 2 MiB, 1 MiB blocks and a count of 5, the new block lies at 7 MiB; its map
    // entry becomes 5 and the count 6.
    const std::uint64_t at = layout_.dataAt + index * layout_.blockSize;
    if (const int error = file_.writeAt(at, stored.data(), stored.size()); error != 0) return error;
    // The tables change only after the data is written, so a failed write leaves the block
    // unmapped and the same index free for the next try.
    putLittleEndian(layout_.map.current, static_cast<std::size_t>(block * 4), 4, index);
    putLittleEndian(layout_.header.current, kAllocatedAt, 4, index + std::uint64_t{1});
    return 0;
}

// `originals` chooses which side of each table is given: the bytes first read from the file, or
// the current ones.
std::vector<FileRange> VdiDevice::held(bool originals) const {
    std::vector<FileRange> ranges;
    addChangedUnits(layout_.header, originals, ranges);
    addChangedUnits(layout_.map, originals, ranges);
    return ranges;
}

// Restores the count along with the map, so later allocations reuse the same indices. Blocks
// already written to the file stay there, unmapped.
void VdiDevice::forgetHeld() {
    layout_.header.current = layout_.header.original;
    layout_.map.current = layout_.map.original;
}

int openVdi(HostFile& file, std::uint64_t length, bool readOnly, std::unique_ptr<FormatDevice>& device,
            FormatProblem& problem) {
    std::string header;
    bool whole = false;
    if (const int error = readFully(file, 0, kHeaderEnd, header, whole); error != 0) return error;
    if (!whole) return refusal(problem, FormatProblem::CutShort);
    const auto field = [&header](std::size_t at) { return littleEndian(header, at, 4); };
    if (field(64) != kSignature) return refusal(problem, FormatProblem::Signature);
    if (field(68) != kVersion) return refusal(problem, FormatProblem::Version);
    if (field(76) != kDynamic && field(76) != kFixed) return refusal(problem, FormatProblem::DiskType);
    // The length field at 72 counts from itself, hence the 72 added: a length of 400 ends the
    // header at 472.
    const std::uint64_t headerEnd = 72 + field(72);
    const std::uint64_t mapAt = field(340);
    const std::uint64_t dataAt = field(344);
    const std::uint64_t diskSize = littleEndian(header, 368, 8);
    const std::uint64_t blockSize = field(376);
    const std::uint64_t blocks = field(384);
    const std::uint64_t allocated = field(388);
    if (headerEnd < kHeaderEnd || field(360) != kSector || field(380) != 0) return refusal(problem, FormatProblem::Sizes);
    if (!isPowerOfTwo(blockSize) || blockSize < kSector || blockSize > kLargestBlock) return refusal(problem, FormatProblem::Sizes);
    // The map must cover the whole disk, or entry() could read past its end. The product stays
    // below 2^60, as both factors are bounded.
    if (diskSize % kSector != 0 || diskSize > blocks * blockSize || mapAt < headerEnd) return refusal(problem, FormatProblem::Sizes);
    if (allocated > blocks) return refusal(problem, FormatProblem::BlockCount);
    const std::uint64_t mapEnd = mapAt + blocks * 4;
    if (mapEnd > length) return refusal(problem, FormatProblem::TablePastEnd);
    if (dataAt < mapEnd) return refusal(problem, FormatProblem::Sizes);
    // Also bounds `allocated` by the file's real length before a vector of that size is made.
    if (dataAt + allocated * blockSize > length) return refusal(problem, FormatProblem::CutShort);

    VdiDevice::Layout layout{{}, {}, dataAt, blockSize, diskSize};
    // Each table held with the rest of its sector, up to what follows it.
    layout.header.offset = 0;
    // Stops at the map so that no byte is held by two tables. A header ending at 472 is held up to
    // 512, or up to 480 if the map starts there.
    const std::uint64_t headerHeld = std::min(alignUp(headerEnd, kSector), mapAt);
    if (const int error = readFully(file, 0, static_cast<std::size_t>(headerHeld), layout.header.original, whole); error != 0) return error;
    layout.map.offset = mapAt;
    // A map of 100 blocks at 512 ends at 912 and is held up to 1024, unless the data starts
    // sooner.
    const std::uint64_t mapHeld = std::min(alignUp(mapEnd, kSector), dataAt);
    if (const int error = readFully(file, mapAt, static_cast<std::size_t>(mapHeld - mapAt), layout.map.original, whole); error != 0) {
        return error;
    }
    if (!whole) return refusal(problem, FormatProblem::CutShort);
    // Every stored block inside the file, counted, and stored for one disk block only.
    std::vector<bool> taken(static_cast<std::size_t>(allocated), false);
    for (std::uint64_t i = 0; i < blocks; ++i) {
        const std::uint64_t stored = littleEndian(layout.map.original, static_cast<std::size_t>(i * 4), 4);
        if (stored >= kFirstNone) continue;
        // Tested before the count so that the problem names the worse case. With 3 blocks counted
        // and room for 5, index 4 is a BlockCount problem and index 5 a BlockPastEnd.
        if (dataAt + (stored + 1) * blockSize > length) return refusal(problem, FormatProblem::BlockPastEnd);
        if (stored >= allocated) return refusal(problem, FormatProblem::BlockCount);
        // Two disk blocks sharing one stored block would change together on a write. The index is
        // in range here, because the check above compared it with the vector's size.
        if (taken[static_cast<std::size_t>(stored)]) return refusal(problem, FormatProblem::BlockOverlaps);
        taken[static_cast<std::size_t>(stored)] = true;
    }
    // Both copies start equal, so nothing counts as changed until the first allocation.
    layout.header.current = layout.header.original;
    layout.map.current = layout.map.original;
    device = std::make_unique<VdiDevice>(file, length, readOnly, std::move(layout));
    return 0;
}

}  // namespace kedro

#include "platform/disk_image/partition_table.h"
#include "platform/disk_image/error_numbers.h"
#include "platform/disk_image/little_endian.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <utility>

namespace kedro {

namespace {

constexpr std::size_t kTableAt = 0x1BE;
// A chain longer than this is taken for a loop: DOS letters end at Z: long before, and
// Linux itself stops after 100 links.
constexpr std::size_t kMostLinks = 128;

struct RawEntry {
    unsigned bootFlag, type;
    std::uint64_t start, size;  // as the entry holds them: relative to what its sector says
    bool inUse() const { return type != 0 && size != 0; }  // type 0 marks an unused slot, as DOS has it
};

RawEntry entryOf(const std::uint8_t* sector, unsigned slot) {
    const std::uint8_t* at = sector + kTableAt + 16 * slot;
    return {at[0], at[4], le32(at + 8), le32(at + 12)};
}

bool signed55AA(const std::uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

// 0x05 (CHS) and 0x0F (LBA) are DOS's extended types; 0x85 is Linux's, which Linux and
// blkid walk the same way: its logical partitions are listed and numbered, but DOS, which
// does not know the type, gives them no letters (their containerType tells why).
bool isExtended(unsigned type) { return type == 0x05 || type == 0x0F || type == 0x85; }

struct Extent {
    std::uint64_t start, size;
};

bool anyOverlap(std::vector<Extent> extents) {
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < extents.size(); ++i) {
        if (extents[i - 1].start + extents[i - 1].size > extents[i].start) return true;
    }
    return false;
}

// A table that contradicts itself: the reason noted, EUCLEAN given.
int refused(LayoutProblem& problem, LayoutProblem why) {
    problem = why;
    return EUCLEAN;
}

// Appends the logical partitions the chain of `container` leads to. Each EBR's first entry
// is its logical partition, relative to the EBR; its second the link to the next EBR,
// relative to the extended partition's start; a link of no extended type ends the chain.
// 0, EUCLEAN with `problem`, or the device's error number.
int walkChain(BlockDevice& device, const RawEntry& container, unsigned& number, PartitionTable& table, LayoutProblem& problem) {
    const std::uint64_t first = container.start, end = container.start + container.size;
    std::set<std::uint64_t> passed;
    std::vector<Extent> taken;  // each EBR's sector and each logical partition
    std::uint8_t sector[BlockDevice::kSectorSize];
    for (std::uint64_t ebr = first;;) {
        if (ebr < first || ebr >= end) return refused(problem, LayoutProblem::OutsideExtended);
        if (!passed.insert(ebr).second || passed.size() > kMostLinks) return refused(problem, LayoutProblem::ChainLoops);
        if (const int failed = device.read(ebr * BlockDevice::kSectorSize, sector, sizeof sector); failed != 0) return failed;
        if (!signed55AA(sector)) break;  // not an EBR: the chain ends here, as Linux has it
        taken.push_back({ebr, 1});
        const RawEntry logical = entryOf(sector, 0);
        if (logical.inUse()) {
            if (logical.start == 0) return refused(problem, LayoutProblem::Overlap);  // it would hold its own EBR
            if (ebr + logical.start + logical.size > end) return refused(problem, LayoutProblem::OutsideExtended);
            table.entries.push_back({number++, ebr + logical.start, logical.size, logical.type, true, container.type});
            taken.push_back({ebr + logical.start, logical.size});
        }
        const RawEntry link = entryOf(sector, 1);
        if (!isExtended(link.type) || link.start == 0) break;  // a zero link ends the chain
        ebr = first + link.start;
    }
    return anyOverlap(taken) ? refused(problem, LayoutProblem::Overlap) : 0;
}

}  // namespace

bool looksLikeMbr(const std::uint8_t* sector) {
    if (!signed55AA(sector)) return false;
    for (unsigned slot = 0; slot < 4; ++slot) {
        const unsigned flag = entryOf(sector, slot).bootFlag;
        if (flag != 0x00 && flag != 0x80) return false;
    }
    return true;
}

bool holdsPlausibleTable(const std::uint8_t* sector, std::uint64_t diskSectors) {
    if (!looksLikeMbr(sector)) return false;
    bool any = false;
    for (unsigned slot = 0; slot < 4; ++slot) {
        const RawEntry e = entryOf(sector, slot);
        if (e.type == 0 && e.start == 0 && e.size == 0) continue;
        // A protective entry may claim more than the disk: it covers what a GPT lists.
        if (e.type == 0xEE) {
            any = true;
            continue;
        }
        if (!e.inUse() || e.start == 0 || e.start + e.size > diskSectors) return false;
        any = true;
    }
    return any;
}

int partitionTableOf(BlockDevice& device, const std::uint8_t* mbr, PartitionTable& result, LayoutProblem& problem) {
    problem = LayoutProblem::None;
    const std::uint64_t diskSectors = device.size() / BlockDevice::kSectorSize;
    std::vector<RawEntry> primaries;
    std::vector<unsigned> slots;
    for (unsigned slot = 0; slot < 4; ++slot) {
        const RawEntry e = entryOf(mbr, slot);
        if (!e.inUse()) continue;
        // A GPT's protective entry comes first: it may claim more than the disk has.
        if (e.type == 0xEE) {
            result = PartitionTable{};
            result.gpt = true;
            return 0;
        }
        primaries.push_back(e);
        slots.push_back(slot);
    }
    std::vector<Extent> extents;
    for (const RawEntry& e : primaries) {
        if (e.start == 0) return refused(problem, LayoutProblem::Overlap);  // it would hold the MBR
        if (e.start + e.size > diskSectors) return refused(problem, LayoutProblem::PastDiskEnd);
        extents.push_back({e.start, e.size});
    }
    if (anyOverlap(extents)) return refused(problem, LayoutProblem::Overlap);
    PartitionTable table;
    for (std::size_t i = 0; i < primaries.size(); ++i) {
        const RawEntry& e = primaries[i];
        if (!isExtended(e.type)) table.entries.push_back({slots[i] + 1, e.start, e.size, e.type, false, 0});
    }
    unsigned number = 5;
    for (const RawEntry& e : primaries) {
        if (!isExtended(e.type)) continue;
        if (const int error = walkChain(device, e, number, table, problem)) return error;
    }
    result = std::move(table);
    return 0;
}

}  // namespace kedro

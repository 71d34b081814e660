#include "platform/disk_image/fat_table.h"
#include "platform/disk_image/little_endian.h"

#include <cerrno>
#include <cstring>

namespace kedro {

namespace {

constexpr std::uint64_t kSector = DiskChanges::kSector;
// Device bytes are cached in pieces of 64 KiB, four of them: a 2 MiB FAT is never held
// whole, and an allocation that walks on reads a piece at a time.
constexpr std::uint64_t kPieceBytes = 64 * 1024;
constexpr std::size_t kCachedPieces = 4;
// Entries are read in runs of 120 sectors (60 KiB): a multiple of three, so FAT12 entries,
// a byte and a half each, never straddle two runs.
constexpr std::uint64_t kRunBytes = 120 * kSector;

// The entry `index` of a run of the FAT that starts at an entry a multiple of 1024.
template <unsigned Bits>
std::uint32_t entryIn(const std::uint8_t* run, std::size_t index) {
    if constexpr (Bits == 12) {
        const std::size_t at = index + index / 2;
        const std::uint32_t pair = std::uint32_t{run[at]} | std::uint32_t{run[at + 1]} << 8;
        return index % 2 != 0 ? pair >> 4 : pair & 0xFFF;
    } else if constexpr (Bits == 16) {
        return std::uint32_t{run[index * 2]} | std::uint32_t{run[index * 2 + 1]} << 8;
    } else {
        return le32(run + index * 4) & 0x0FFFFFFF;
    }
}

// The values in [low, low + width] of entries [from, to) of a run.
template <unsigned Bits>
void valuesInRun(const std::uint8_t* run, std::size_t from, std::size_t to, std::uint32_t low, std::uint32_t width,
                 std::vector<std::uint32_t>& found) {
    for (std::size_t i = from; i < to; ++i) {
        const std::uint32_t value = entryIn<Bits>(run, i);
        if (value - low <= width) found.push_back(value);
    }
}

// What the pass that counts free clusters finds.
struct FreeTally {
    std::uint32_t free = 0, allocatable = 0;
    std::vector<std::uint32_t> linkedFree;  // free clusters an entry links to
    std::vector<std::uint32_t> elsewhere;   // links out of the run they are in, judged after the pass
    bool tooMany = false;
};

constexpr std::size_t kMostLinksKept = 16384;  // 64 KiB of them

// Of the entries [from, to) of a run of `count` from cluster `first`: those free in `view`,
// those free in every copy too, and the links to free clusters.
template <unsigned Bits>
void countRun(const std::uint8_t* view, const std::vector<std::string>& copies, std::uint64_t first, std::size_t from,
              std::size_t to, std::size_t count, std::uint32_t clusterCount, FreeTally& tally) {
    std::uint32_t seen = 0, usable = 0;
    for (std::size_t i = from; i < to; ++i) {
        std::uint32_t any = 0;
        for (const std::string& copy : copies) any |= entryIn<Bits>(reinterpret_cast<const std::uint8_t*>(copy.data()), i);
        const std::uint32_t here = entryIn<Bits>(view, i);
        seen += here == 0 ? 1 : 0;
        usable += (here | any) == 0 ? 1 : 0;
        // A link to a cluster of the volume: in this run it is judged at once.
        if (here < 2 || here - 2 >= clusterCount || tally.tooMany) continue;
        if (here >= first && here - first < count) {
            if (entryIn<Bits>(view, static_cast<std::size_t>(here - first)) == 0) tally.linkedFree.push_back(here);
        } else {
            tally.elsewhere.push_back(here);
        }
        tally.tooMany = tally.linkedFree.size() > kMostLinksKept || tally.elsewhere.size() > kMostLinksKept;
    }
    tally.free += seen;
    tally.allocatable += usable;
}

// The held sectors of [offset, offset + count) laid over `bytes`, which hold the device's.
void overlayHeld(const DiskChanges& disk, std::uint64_t offset, std::uint8_t* bytes, std::uint64_t count) {
    const auto& held = disk.held();
    for (auto h = held.lower_bound(offset - offset % kSector); h != held.end() && h->first < offset + count; ++h) {
        const std::uint64_t from = std::max(h->first, offset);
        const std::uint64_t to = std::min(h->first + kSector, offset + count);
        std::memcpy(bytes + (from - offset), h->second.bytes.data() + (from - h->first), static_cast<std::size_t>(to - from));
    }
}

}  // namespace

struct FatTable::Counting {
    FreeTally tally;
    std::vector<std::string> copies;
    std::string view;
};

FatTable::FatTable(DiskChanges& disk, const FatGeometry& geometry) : disk_(disk), g_(geometry), cache_(kCachedPieces) {}
FatTable::~FatTable() = default;

std::uint32_t FatTable::endOfChain() const { return g_.fatBits == 12 ? 0xFFF : g_.fatBits == 16 ? 0xFFFF : 0x0FFFFFFF; }

bool FatTable::writesCopy(std::uint32_t copy) const {
    // FAT32 with mirroring off keeps only its active copy up to date.
    return g_.mirrored || copy == g_.activeFat;
}

int FatTable::deviceBytes(std::uint32_t copy, std::uint64_t at, std::uint8_t* bytes, unsigned count) {
    // `at` is within the copy; an entry that straddles two pieces is read a byte at a time.
    for (unsigned i = 0; i < count;) {
        const std::uint64_t piece = (at + i) / kPieceBytes;
        auto hit = std::find_if(cache_.begin(), cache_.end(), [&](const Cached& c) { return c.copy == copy && c.piece == piece; });
        if (hit == cache_.end()) {
            hit = cache_.begin() + static_cast<std::ptrdiff_t>(nextVictim_);
            nextVictim_ = (nextVictim_ + 1) % cache_.size();
            hit->piece = UINT64_MAX;
            const std::uint64_t start = piece * kPieceBytes;
            hit->bytes.resize(static_cast<std::size_t>(std::min(kPieceBytes, g_.fatBytes() - start)));
            if (const int failed = disk_.device().read(g_.fatOffset(copy) + start, hit->bytes.data(), hit->bytes.size()); failed != 0) {
                return failed;
            }
            hit->copy = copy;
            hit->piece = piece;
        }
        const auto within = static_cast<std::size_t>(at + i - piece * kPieceBytes);
        const auto n = static_cast<unsigned>(std::min<std::size_t>(count - i, hit->bytes.size() - within));
        std::memcpy(bytes + i, hit->bytes.data() + within, n);
        i += n;
    }
    return 0;
}

int FatTable::entryOf(std::uint32_t copy, std::uint32_t cluster, bool device, std::uint32_t& value) {
    const unsigned width = g_.fatBits == 32 ? 4 : 2;
    const std::uint64_t at = g_.fatBits == 12 ? cluster + cluster / 2 : std::uint64_t{cluster} * width;
    if (at + width > g_.fatBytes()) return EINVAL;
    std::uint8_t b[4] = {};
    if (const int error = deviceBytes(copy, at, b, width)) return error;
    if (!device) overlayHeld(disk_, g_.fatOffset(copy) + at, b, width);
    if (g_.fatBits == 12) {
        const std::uint32_t pair = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8;
        value = cluster % 2 != 0 ? pair >> 4 : pair & 0xFFF;
    } else if (g_.fatBits == 16) {
        value = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8;
    } else {
        value = le32(b) & 0x0FFFFFFF;
    }
    return 0;
}

int FatTable::get(std::uint32_t cluster, std::uint32_t& value) { return entryOf(g_.activeFat, cluster, false, value); }

int FatTable::set(std::uint32_t cluster, std::uint32_t value) {
    if (!g_.isCluster(cluster)) return EINVAL;
    if (const int error = countFree()) return error;
    std::uint32_t old = 0;
    if (const int error = get(cluster, old)) return error;
    for (std::uint32_t copy = 0; copy < g_.fatCount; ++copy) {
        if (!writesCopy(copy)) continue;
        const std::uint64_t base = g_.fatOffset(copy);
        std::uint8_t b[4] = {};
        if (g_.fatBits == 12) {
            const std::uint64_t at = cluster + cluster / 2;
            if (const int error = deviceBytes(copy, at, b, 2)) return error;
            overlayHeld(disk_, base + at, b, 2);
            std::uint32_t pair = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8;
            // Two entries share the middle byte: the neighbour's half is kept.
            pair = cluster % 2 != 0 ? (pair & 0x000F) | (value & 0xFFF) << 4 : (pair & 0xF000) | (value & 0xFFF);
            b[0] = static_cast<std::uint8_t>(pair);
            b[1] = static_cast<std::uint8_t>(pair >> 8);
            if (const int error = disk_.hold(base + at, b, 2)) return error;
        } else if (g_.fatBits == 16) {
            b[0] = static_cast<std::uint8_t>(value);
            b[1] = static_cast<std::uint8_t>(value >> 8);
            if (const int error = disk_.hold(base + std::uint64_t{cluster} * 2, b, 2)) return error;
        } else {
            const std::uint64_t at = std::uint64_t{cluster} * 4;
            if (const int error = deviceBytes(copy, at + 3, b + 3, 1)) return error;
            overlayHeld(disk_, base + at + 3, b + 3, 1);
            const std::uint32_t kept = (std::uint32_t{b[3]} & 0xF0) << 24;  // the reserved top bits
            const std::uint32_t full = kept | (value & 0x0FFFFFFF);
            for (unsigned i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(full >> (8 * i));
            if (const int error = disk_.hold(base + at, b, 4)) return error;
        }
    }
    if (old == 0 && value != 0) --free_;
    if (old != 0 && value == 0) {
        ++free_;
        if (!freed_.empty() && freed_.back().second + 1 == cluster) {
            freed_.back().second = cluster;
        } else {
            freed_.emplace_back(cluster, cluster);
        }
    }
    changed_ = true;
    return 0;
}

int FatTable::allocate(std::uint32_t& cluster) {
    cluster = 0;
    if (const int error = countFree()) return error;
    if (allocatable_ == 0) return ENOSPC;
    for (std::uint32_t step = 0; step < g_.clusterCount; ++step) {
        const std::uint32_t candidate = 2 + (searchFrom_ - 2 + step) % g_.clusterCount;
        std::uint32_t value = 0;
        if (const int error = get(candidate, value)) return error;
        // Nor one an entry links to: a damaged chain that runs on into it would take in
        // whatever the cluster is given to.
        bool free = value == 0 && std::none_of(freed_.begin(), freed_.end(), [&](const auto& run) {
                        return candidate >= run.first && candidate <= run.second;
                    }) && !std::binary_search(linkedFree_.begin(), linkedFree_.end(), candidate);
        for (std::uint32_t copy = 0; free && copy < g_.fatCount; ++copy) {
            if (const int error = entryOf(copy, candidate, true, value)) return error;
            free = value == 0;
        }
        if (!free) continue;
        if (const int error = set(candidate, endOfChain())) return error;
        --allocatable_;
        lastAllocated_ = candidate;
        searchFrom_ = candidate + 1 - 2 < g_.clusterCount ? candidate + 1 : 2;
        cluster = candidate;
        return 0;
    }
    allocatable_ = 0;
    return ENOSPC;
}

int FatTable::valuesIn(std::uint64_t first, std::uint32_t low, std::uint32_t high, std::vector<std::uint32_t>& found,
                       std::uint64_t& next) {
    found.clear();
    next = first;
    const std::uint64_t from = first * g_.fatBits / 8;
    if (from >= g_.fatBytes() || high < low) return 0;
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
    if (counting_) {
        if (const int error = countRunAt(*counting_, first, data, bytes)) return error;
    } else {
        bytes = static_cast<std::size_t>(std::min(kRunBytes, g_.fatBytes() - from));
        run_.resize(static_cast<std::size_t>(kRunBytes));
        if (const int error = disk_.read(g_.fatOffset(g_.activeFat) + from, run_.data(), bytes)) return error;
        data = reinterpret_cast<const std::uint8_t*>(run_.data());
    }
    next = first + bytes * 8 / g_.fatBits;
    const auto start = static_cast<std::size_t>(std::max<std::uint64_t>(first, 2) - first);
    const auto end = static_cast<std::size_t>(std::min<std::uint64_t>(next, std::uint64_t{g_.clusterCount} + 2) - first);
    if (g_.fatBits == 12) valuesInRun<12>(data, start, end, low, high - low, found);
    if (g_.fatBits == 16) valuesInRun<16>(data, start, end, low, high - low, found);
    if (g_.fatBits == 32) valuesInRun<32>(data, start, end, low, high - low, found);
    return 0;
}

void FatTable::startCounting(bool count) {
    counting_.reset();
    if (!count) return;
    counting_ = std::make_unique<Counting>();
    counting_->copies.assign(g_.fatCount, std::string(static_cast<std::size_t>(kRunBytes), '\0'));
    counting_->view.assign(static_cast<std::size_t>(kRunBytes), '\0');
}

// One run of every copy read from the device, the active one's with the held sectors laid
// over it for the view the commit leaves (`view`, `bytes` of it), and its entries counted.
int FatTable::countRunAt(Counting& counting, std::uint64_t first, const std::uint8_t*& view, std::size_t& bytes) {
    const std::uint64_t perRun = kRunBytes * 8 / g_.fatBits;
    const std::uint64_t last = std::uint64_t{g_.clusterCount} + 1;
    const std::uint64_t from = first * g_.fatBits / 8;
    bytes = static_cast<std::size_t>(std::min<std::uint64_t>(kRunBytes, g_.fatBytes() - from));
    for (std::uint32_t copy = 0; copy < g_.fatCount; ++copy) {
        if (const int failed = disk_.device().read(g_.fatOffset(copy) + from, counting.copies[copy].data(), bytes); failed != 0) return failed;
    }
    std::memcpy(counting.view.data(), counting.copies[g_.activeFat].data(), bytes);
    overlayHeld(disk_, g_.fatOffset(g_.activeFat) + from, reinterpret_cast<std::uint8_t*>(counting.view.data()), bytes);
    view = reinterpret_cast<const std::uint8_t*>(counting.view.data());
    const auto start = static_cast<std::size_t>(std::max<std::uint64_t>(first, 2) - first);
    const auto to = static_cast<std::size_t>(std::min(last + 1, first + perRun) - first);
    const std::size_t count = bytes * 8 / g_.fatBits;
    if (g_.fatBits == 12) countRun<12>(view, counting.copies, first, start, to, count, g_.clusterCount, counting.tally);
    if (g_.fatBits == 16) countRun<16>(view, counting.copies, first, start, to, count, g_.clusterCount, counting.tally);
    if (g_.fatBits == 32) countRun<32>(view, counting.copies, first, start, to, count, g_.clusterCount, counting.tally);
    return 0;
}

int FatTable::countFree() {
    if (counted_) return 0;
    startCounting(true);
    const std::uint64_t perRun = kRunBytes * 8 / g_.fatBits;
    for (std::uint64_t first = 0; first <= std::uint64_t{g_.clusterCount} + 1; first += perRun) {
        const std::uint8_t* view = nullptr;
        std::size_t bytes = 0;
        if (const int error = countRunAt(*counting_, first, view, bytes)) return error;
    }
    return finishCounting();
}

int FatTable::finishCounting() {
    if (!counting_) return 0;
    const std::unique_ptr<Counting> done = std::move(counting_);
    FreeTally& tally = done->tally;
    free_ = tally.free;
    allocatable_ = tally.allocatable;
    // The links that left their run, each entry they reach read now.
    for (const std::uint32_t target : tally.elsewhere) {
        if (tally.tooMany) break;
        std::uint32_t value = 0;
        if (const int error = get(target, value)) return error;
        if (value == 0) tally.linkedFree.push_back(target);
    }
    linkedFreeUnknown_ = tally.tooMany || tally.linkedFree.size() > kMostLinksKept;
    std::sort(tally.linkedFree.begin(), tally.linkedFree.end());
    tally.linkedFree.erase(std::unique(tally.linkedFree.begin(), tally.linkedFree.end()), tally.linkedFree.end());
    linkedFree_ = std::move(tally.linkedFree);
    // Those allocate() will not give are no room for new data.
    for (const std::uint32_t cluster : linkedFree_) {
        bool usable = true;
        for (std::uint32_t copy = 0; usable && copy < g_.fatCount; ++copy) {
            std::uint32_t value = 0;
            if (const int error = entryOf(copy, cluster, true, value)) return error;
            usable = value == 0;
        }
        if (usable && allocatable_ > 0) --allocatable_;
    }
    // FAT32 says where the last allocation ended: the search for free clusters starts there.
    if (g_.fatBits == 32 && g_.fsInfoSector != 0) {
        std::uint8_t sector[512];
        if (const int error = disk_.read(g_.sectorOffset(g_.fsInfoSector), sector, sizeof sector)) return error;
        const std::uint32_t hint = le32(sector + 492);
        if (le32(sector) == 0x41615252 && le32(sector + 484) == 0x61417272 && g_.isCluster(hint)) searchFrom_ = hint;
    }
    counted_ = true;
    return 0;
}

int FatTable::freeCounts(std::uint32_t& free, std::uint32_t& allocatable) {
    if (const int error = countFree()) return error;
    free = free_;
    allocatable = allocatable_;
    return 0;
}

int FatTable::writeFsInfo() {
    if (g_.fatBits != 32 || g_.fsInfoSector == 0 || !changed_) return 0;
    const std::uint64_t at = g_.sectorOffset(g_.fsInfoSector);
    std::uint8_t sector[512];
    if (const int error = disk_.read(at, sector, sizeof sector)) return error;
    // A sector without FSInfo's marks is not one: left alone.
    if (le32(sector) != 0x41615252 || le32(sector + 484) != 0x61417272 || le32(sector + 508) != 0xAA550000) return 0;
    std::uint8_t counts[8];
    const std::uint32_t next = lastAllocated_ != 0 ? lastAllocated_ : le32(sector + 492);
    for (unsigned i = 0; i < 4; ++i) {
        counts[i] = static_cast<std::uint8_t>(free_ >> (8 * i));
        counts[4 + i] = static_cast<std::uint8_t>(next >> (8 * i));
    }
    if (const int error = disk_.hold(at + 488, counts, sizeof counts)) return error;
    changed_ = false;
    return 0;
}

}  // namespace kedro

#include "platform/disk_image/fat_volume.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>

#include "platform/disk_image/dos_path.h"
#include "platform/disk_image/fat_chain.h"
#include "platform/disk_image/fat_names.h"
#include "platform/disk_image/fat_table.h"

namespace kedro {

namespace {

constexpr std::uint8_t kFolderBit = 0x10, kLabelBit = 0x08, kLongName = 0x0F, kFree = 0xE5;
constexpr std::uint8_t kChangeable = 0x27;  // R H S A
constexpr std::size_t kEntry = 32, kPerSector = DiskChanges::kSector / kEntry;
constexpr std::size_t kMostEntries = 65536;  // a folder DOS can still walk

std::uint32_t le16(const std::uint8_t* p) { return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8; }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | le16(p + 2) << 16; }
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// Where a folder's entries lie: the fixed FAT12/FAT16 root, or the sectors of a chain.
struct Folder {
    std::uint32_t cluster = 0;  // its first cluster; 0 for the fixed root
    Chain chain;                // none for the fixed root
    std::vector<std::uint64_t> sectors;
    std::size_t count = 0;  // slots: the fixed root may end inside its last sector
    std::size_t slots() const { return count; }
    std::uint64_t slotOffset(std::size_t index) const { return sectors[index / kPerSector] + (index % kPerSector) * kEntry; }
};

// A path followed: the folders from the root down to the one that holds the entry named
// last, and that entry when it is there.
struct Located {
    std::vector<Folder> folders;
    bool found = false;
    std::size_t index = 0;  // the entry's slot in folders.back()
    std::uint8_t raw[kEntry] = {};
    FatEntry entry;
};

// Where a walk over a chain's spans stands: spans[span] begins at the chain's cluster
// `start` (counted from 0), and its first cluster is `first`, so that a hint kept from an
// earlier call is taken only for the same spans.
struct SpanAt {
    std::size_t span = 0;
    std::uint64_t start = 0;
    std::uint32_t first = 0;
};

// The cluster at `index` of a chain kept as spans, and how many clusters follow it on the
// disk within its span (itself counted); false past the chain's end.
bool clusterInSpans(const std::vector<ClusterSpan>& spans, std::uint64_t index, SpanAt& at, std::uint32_t& cluster,
                    std::uint64_t& following) {
    if (at.span >= spans.size() || index < at.start || spans[at.span].first != at.first) at = SpanAt{0, 0, spans.empty() ? 0 : spans[0].first};
    while (at.span < spans.size() && index >= at.start + (spans[at.span].last - spans[at.span].first + 1)) {
        at.start += spans[at.span].last - spans[at.span].first + 1;
        ++at.span;
        if (at.span < spans.size()) at.first = spans[at.span].first;
    }
    if (at.span >= spans.size()) return false;
    cluster = static_cast<std::uint32_t>(spans[at.span].first + (index - at.start));
    following = spans[at.span].last - cluster + 1;
    return true;
}

std::string joined(const DosPath& path) {
    std::string key;
    for (const std::string& name : path) key += "\\" + name;
    return key;
}

}  // namespace

struct FatVolume::State {
    State(DiskChanges& d, const FatGeometry& geometry) : disk(d), g(geometry), fat(d, geometry) {}

    DiskChanges& disk;
    FatGeometry g;
    FatTable fat;
    FatProblem problem = FatProblem::None;
    // Chains found sound (walked and not linked into from elsewhere), by first cluster; a
    // chain this object changes is dropped and walked again when next used.
    std::map<std::uint32_t, Chain> sound;
    // The files create() made, by path: where their entry lies and how far their chain goes.
    struct Created {
        std::uint64_t slot = 0;
        std::uint32_t first = 0, last = 0, size = 0;
        std::uint64_t clusters = 0;
        std::vector<ClusterSpan> spans;  // its chain as this object made it
        SpanAt cursor;
    };
    std::map<std::string, Created> created;
    // Where the last read left off in the spans of the chain from `readFirst`.
    std::uint32_t readFirst = 0;
    SpanAt readAt;
    // This object changed the disk: once the changes are committed or let go, what it
    // knows (cached FAT sectors, free clusters, files it made) no longer holds.
    bool changed = false;

    int damaged(FatProblem why) {
        problem = why;
        return EUCLEAN;
    }
    int full(FatProblem why) {
        problem = why;
        return ENOSPC;
    }

    FatEntry entryOf(const std::uint8_t* raw) const {
        FatEntry entry;
        entry.name = shortNameText(raw);
        entry.attributes = raw[11];
        entry.firstCluster = le16(raw + 26) | (g.fatBits == 32 ? le16(raw + 20) << 16 : 0);
        entry.size = le32(raw + 28);
        return entry;
    }

    int chainOf(std::uint32_t first, Chain& chain) {
        const auto known = sound.find(first);
        if (known != sound.end()) {
            chain = known->second;
            return 0;
        }
        return walkChain(fat, g, first, chain, problem);
    }

    int folderAt(std::uint32_t cluster, Folder& folder) {
        folder = Folder{};
        folder.cluster = cluster;
        if (cluster == 0) {
            const std::uint64_t sectors = (g.rootFolderBytes() + DiskChanges::kSector - 1) / DiskChanges::kSector;
            for (std::uint64_t s = 0; s < sectors; ++s) folder.sectors.push_back(g.rootFolderOffset() + s * DiskChanges::kSector);
            folder.count = g.rootEntries;
            return 0;
        }
        if (const int error = chainOf(cluster, folder.chain)) {
            // A folder whose own chain comes round again is a folder that loops.
            if (error == EUCLEAN && problem == FatProblem::ChainLoops) problem = FatProblem::FolderLoops;
            return error;
        }
        for (const ClusterSpan& span : folder.chain.spans) {
            for (std::uint64_t c = span.first; c <= span.last; ++c) {
                for (std::uint32_t s = 0; s < g.sectorsPerCluster; ++s) {
                    folder.sectors.push_back(g.clusterOffset(static_cast<std::uint32_t>(c)) + std::uint64_t{s} * DiskChanges::kSector);
                }
            }
        }
        folder.count = folder.sectors.size() * kPerSector;
        return 0;
    }

    // Each entry in use up to the end mark; `visit` gives true to stop.
    int scan(const Folder& folder, const std::function<bool(std::size_t, const std::uint8_t*)>& visit) {
        // Neighbouring sectors are read together, up to eight at a time.
        constexpr std::size_t kTogether = 8;
        std::uint8_t sectors[kTogether * DiskChanges::kSector];
        for (std::size_t s = 0; s < folder.sectors.size();) {
            std::size_t n = 1;
            while (n < kTogether && s + n < folder.sectors.size() &&
                   folder.sectors[s + n] == folder.sectors[s] + n * DiskChanges::kSector) {
                ++n;
            }
            if (const int error = disk.read(folder.sectors[s], sectors, n * DiskChanges::kSector)) return error;
            for (std::size_t i = 0; i < n * kPerSector; ++i) {
                const std::uint8_t* raw = sectors + i * kEntry;
                if (s * kPerSector + i >= folder.count || raw[0] == 0) return 0;
                if (raw[0] == kFree || raw[11] == kLongName || (raw[11] & kLabelBit) != 0 || raw[0] == '.') continue;
                if (visit(s * kPerSector + i, raw)) return 0;
            }
            s += n;
        }
        return 0;
    }

    // The path down to its entry `depth` (that many folders below the root are opened, the
    // name after them looked up). ENOENT where a folder on the way is missing; `found`
    // false where only the last name is.
    int locate(const DosPath& path, std::size_t depth, Located& at) {
        at = Located{};
        at.folders.emplace_back();
        if (const int error = folderAt(g.fatBits == 32 ? g.rootCluster : 0, at.folders.back())) return error;
        for (std::size_t i = 0; i <= depth && i < path.size(); ++i) {
            bool found = false;
            const std::string& name = path[i];
            if (const int error = scan(at.folders.back(), [&](std::size_t index, const std::uint8_t* raw) {
                    if (dosUpperCase(shortNameText(raw)) != name) return false;
                    found = true;
                    at.index = index;
                    std::memcpy(at.raw, raw, kEntry);
                    return true;
                })) {
                return error;
            }
            if (!found) {
                if (i < depth) return ENOENT;
                return 0;
            }
            at.entry = entryOf(at.raw);
            if (i == depth) {
                at.found = true;
                return 0;
            }
            if (!at.entry.isFolder()) return ENOTDIR;
            // A folder that names the root, or shares a cluster with one above it, would
            // send a walk round for ever.
            if (at.entry.firstCluster == 0) return damaged(FatProblem::FolderLoops);
            Folder below;
            if (const int error = folderAt(at.entry.firstCluster, below)) return error;
            std::vector<const Chain*> chains{&below.chain};
            for (const Folder& above : at.folders) {
                if (above.cluster != 0) chains.push_back(&above.chain);
            }
            if (chainsOverlap(chains)) return damaged(FatProblem::FolderLoops);
            at.folders.push_back(std::move(below));
        }
        return 0;
    }

    // A file's chain walked and held against its size.
    int fileChain(const FatEntry& entry, Chain& chain, bool& has) {
        has = entry.firstCluster != 0;
        if (entry.size == 0 || entry.firstCluster == 0) {
            return entry.size == 0 && entry.firstCluster == 0 ? 0 : damaged(FatProblem::SizeDisagrees);
        }
        if (const int error = chainOf(entry.firstCluster, chain)) return error;
        const std::uint64_t expected = (std::uint64_t{entry.size} + g.clusterBytes() - 1) / g.clusterBytes();
        return chain.length == expected ? 0 : damaged(FatProblem::SizeDisagrees);
    }

    // The chains a call uses, told sound: none shares a cluster with another, none is linked
    // into from elsewhere in the FAT (one pass over it for those not yet known sound).
    int vouchFor(std::vector<Chain> chains) {
        std::sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) { return a.first < b.first; });
        chains.erase(std::unique(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) { return a.first == b.first; }),
                     chains.end());
        std::vector<const Chain*> all, unknown;
        for (const Chain& chain : chains) {
            all.push_back(&chain);
            if (sound.find(chain.first) == sound.end()) unknown.push_back(&chain);
        }
        if (chainsOverlap(all)) return damaged(FatProblem::ChainsCross);
        bool crossed = false;
        if (const int error = linkedFromElsewhere(fat, unknown, crossed)) return error;
        if (crossed) return damaged(FatProblem::ChainsCross);
        for (const Chain* chain : unknown) sound.emplace(chain->first, *chain);
        return 0;
    }

    static void addFolders(const Located& at, std::vector<Chain>& chains) {
        for (const Folder& folder : at.folders) {
            if (folder.cluster != 0) chains.push_back(folder.chain);
        }
    }

    // The path's entry found, with every folder on the way and (`withChain`) its own chain
    // told sound; where `later` is given, those chains go there instead, for the caller to
    // vouch for with others in one pass.
    int entryAt(const DosPath& path, Located& at, bool withChain, Chain* chainOut = nullptr, std::vector<Chain>* later = nullptr) {
        if (path.empty()) return EINVAL;
        if (const int error = locate(path, path.size() - 1, at)) return error;
        std::vector<Chain> chains;
        addFolders(at, chains);
        if (at.found && withChain) {
            Chain chain;
            bool has = false;
            if (at.entry.isFolder()) {
                if (at.entry.firstCluster == 0) return damaged(FatProblem::FolderLoops);
                if (const int error = chainOf(at.entry.firstCluster, chain)) return error;
                has = true;
            } else if (const int error = fileChain(at.entry, chain, has)) {
                return error;
            }
            if (has) chains.push_back(chain);
            if (chainOut) *chainOut = chain;
        }
        if (later) {
            later->insert(later->end(), std::make_move_iterator(chains.begin()), std::make_move_iterator(chains.end()));
        } else if (const int error = vouchFor(std::move(chains))) {
            return error;
        }
        return at.found ? 0 : ENOENT;
    }

    int folderOf(const DosPath& path, Located& at) {
        if (const int error = locate(path, path.size(), at)) return error;
        std::vector<Chain> chains;
        addFolders(at, chains);
        return vouchFor(std::move(chains));
    }

    int readRaw(std::uint64_t slot, std::uint8_t (&raw)[kEntry]) { return disk.read(slot, raw, kEntry); }

    // A free slot in `folder`, the folder grown by a zeroed cluster where it has none
    // (`change` false: only where it would be, nothing held). Nothing is changed where there
    // is no room.
    int freeSlot(Folder& folder, std::size_t& index, bool change) {
        bool found = false, atEnd = false;
        std::uint8_t sector[DiskChanges::kSector];
        for (std::size_t s = 0; s < folder.sectors.size() && !found; ++s) {
            if (const int error = disk.read(folder.sectors[s], sector, sizeof sector)) return error;
            for (std::size_t i = 0; i < kPerSector && s * kPerSector + i < folder.count; ++i) {
                if (sector[i * kEntry] == 0 || sector[i * kEntry] == kFree) {
                    index = s * kPerSector + i;
                    found = true;
                    atEnd = sector[i * kEntry] == 0;
                    break;
                }
            }
        }
        if (found) {
            // Past an end mark the slots are free whatever they hold: the next one becomes
            // the end mark, so nothing behind it shows.
            if (change && atEnd && index + 1 < folder.slots()) {
                std::uint8_t next = 0;
                if (const int error = disk.read(folder.slotOffset(index + 1), &next, 1)) return error;
                const std::uint8_t zero = 0;
                if (next != 0) return disk.hold(folder.slotOffset(index + 1), &zero, 1);
            }
            return 0;
        }
        if (folder.cluster == 0) return full(FatProblem::RootFull);
        if (folder.slots() + g.clusterBytes() / kEntry > kMostEntries) return full(FatProblem::NoRoom);
        if (!change) {
            index = folder.slots();
            return 0;
        }
        std::uint32_t cluster = 0;
        if (const int error = fat.allocate(cluster)) return error;
        if (cluster == 0) return full(FatProblem::NoRoom);
        if (const int error = fat.set(folder.chain.lastCluster, cluster)) return error;
        // The cluster was free: its sectors need no original in the journal.
        const std::string zeros(static_cast<std::size_t>(g.clusterBytes()), '\0');
        if (const int error = disk.hold(g.clusterOffset(cluster), zeros.data(), zeros.size(), false)) return error;
        index = folder.slots();
        folder.chain.length += 1;
        folder.chain.lastCluster = cluster;
        if (!folder.chain.spans.empty() && folder.chain.spans.back().last + 1 == cluster) {
            folder.chain.spans.back().last = cluster;
        } else {
            folder.chain.spans.push_back(ClusterSpan{cluster, cluster});
        }
        // A cluster nothing else links to keeps a sound chain sound; else it is vouched for
        // again when next used.
        const auto known = sound.find(folder.cluster);
        if (known != sound.end() && fat.allocatedAreUnlinked()) {
            known->second = folder.chain;
        } else if (known != sound.end()) {
            sound.erase(known);
        }
        for (std::uint32_t s = 0; s < g.sectorsPerCluster; ++s) {
            folder.sectors.push_back(g.clusterOffset(cluster) + std::uint64_t{s} * DiskChanges::kSector);
        }
        folder.count = folder.sectors.size() * kPerSector;
        return 0;
    }

    // The long-name entries just before a short one (by their checksum of it) marked free.
    int dropLongName(const Folder& folder, std::size_t index, const std::uint8_t* shortEntry) {
        const std::uint8_t checksum = longNameChecksum(shortEntry);
        for (std::size_t back = 1; back <= 20 && back <= index; ++back) {
            std::uint8_t raw[kEntry];
            const std::uint64_t slot = folder.slotOffset(index - back);
            if (const int error = readRaw(slot, raw)) return error;
            if (raw[11] != kLongName || raw[0] == kFree || raw[13] != checksum) break;
            if (const int error = disk.hold(slot, &kFree, 1)) return error;
            if ((raw[0] & 0x40) != 0) break;  // the first of them written, the last in the name
        }
        return 0;
    }

    int setCluster(std::uint8_t* raw, std::uint32_t cluster) const {
        put16(raw + 26, cluster & 0xFFFF);
        if (g.fatBits == 32) put16(raw + 20, cluster >> 16);
        return 0;
    }
};

FatVolume::FatVolume(std::unique_ptr<State> state) : state_(std::move(state)) {}
FatVolume::~FatVolume() = default;

int FatVolume::fail(int error) {
    problem_ = error == EUCLEAN || error == ENOSPC ? state_->problem : FatProblem::None;
    state_->problem = FatProblem::None;
    return error;
}

const FatGeometry& FatVolume::geometry() const { return state_->g; }

std::string FatVolume::typeName() const { return "FAT" + std::to_string(state_->g.fatBits); }

int FatVolume::open(DiskChanges& disk, std::uint64_t firstSector, std::uint64_t sectors, std::unique_ptr<FatVolume>& volume,
                    FatProblem& problem) {
    problem = FatProblem::None;
    std::uint8_t boot[DiskChanges::kSector];
    if (sectors == 0) {
        problem = FatProblem::NotFat;
        return EINVAL;
    }
    if (const int error = disk.read(firstSector * DiskChanges::kSector, boot, sizeof boot)) return error;
    const bool marked = boot[0] == 0xEB || boot[0] == 0xE9 || (boot[510] == 0x55 && boot[511] == 0xAA);
    std::string why;
    const std::optional<FatGeometry> geometry = fatGeometryOf(boot, firstSector * DiskChanges::kSector, why);
    if (!marked || !geometry) {
        problem = FatProblem::NotFat;
        return EINVAL;
    }
    if (geometry->bytesPerSector != DiskChanges::kSector) {
        problem = FatProblem::SectorSize;
        return EINVAL;
    }
    if (geometry->totalSectors > sectors) {
        problem = FatProblem::PastEnd;
        return EUCLEAN;
    }
    volume.reset(new FatVolume(std::make_unique<State>(disk, *geometry)));
    return 0;
}

int FatVolume::find(const DosPath& path, FatEntry& entry) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    if (path.empty()) {
        entry = FatEntry{"", kFolderBit, s.g.fatBits == 32 ? s.g.rootCluster : 0, 0};
        Located at;
        return fail(s.folderOf(path, at));
    }
    Located at;
    if (const int error = s.entryAt(path, at, false)) return fail(error);
    entry = at.entry;
    return fail(0);
}

int FatVolume::list(const DosPath& folder, std::vector<FatEntry>& entries) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    entries.clear();
    Located at;
    if (const int error = s.folderOf(folder, at)) return fail(error);
    return fail(s.scan(at.folders.back(), [&](std::size_t, const std::uint8_t* raw) {
        entries.push_back(s.entryOf(raw));
        return false;
    }));
}

int FatVolume::read(const DosPath& path, std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    got = 0;
    Located at;
    Chain chain;
    if (const int error = s.entryAt(path, at, true, &chain)) return fail(error);
    if (at.entry.isFolder()) return fail(EISDIR);
    if (offset >= at.entry.size) return fail(0);
    const std::uint64_t want = std::min<std::uint64_t>(count, at.entry.size - offset);
    const std::uint64_t clusterBytes = s.g.clusterBytes();
    auto* out = static_cast<char*>(buffer);
    if (s.readFirst != at.entry.firstCluster) {
        s.readFirst = at.entry.firstCluster;
        s.readAt = SpanAt{};
    }
    // The chain is known sound and as long as the size says: neighbouring clusters are read
    // in one call.
    while (got < want) {
        const std::uint64_t position = offset + got;
        std::uint32_t cluster = 0;
        std::uint64_t following = 0;
        if (!clusterInSpans(chain.spans, position / clusterBytes, s.readAt, cluster, following)) return fail(EIO);
        const std::uint64_t within = position % clusterBytes;
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(want - got, following * clusterBytes - within));
        if (const int error = s.disk.read(s.g.clusterOffset(cluster) + within, out + got, piece)) return fail(error);
        got += piece;
    }
    return fail(0);
}

int FatVolume::create(const DosPath& path) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    if (path.empty()) return fail(EINVAL);
    std::uint8_t name[11];
    if (!shortNameBytes(path.back(), name)) return fail(EINVAL);
    Located at;
    const int error = s.entryAt(path, at, false);
    if (error == 0) return fail(EEXIST);
    if (error != ENOENT || at.folders.size() != path.size()) return fail(error);
    Folder& folder = at.folders.back();
    std::size_t index = 0;
    if (const int grown = s.freeSlot(folder, index, true)) return fail(grown);
    std::uint8_t raw[kEntry] = {};
    std::memcpy(raw, name, sizeof name);
    raw[11] = 0x20;  // archive: a new file is one to back up
    const DosTime now = dosTimeOf(std::time(nullptr));
    raw[13] = now.hundredths;
    put16(raw + 14, now.time);
    put16(raw + 16, now.date);
    put16(raw + 18, now.date);
    put16(raw + 22, now.time);
    put16(raw + 24, now.date);
    const std::uint64_t slot = folder.slotOffset(index);
    if (const int held = s.disk.hold(slot, raw, kEntry)) return fail(held);
    State::Created made;
    made.slot = slot;
    s.created[joined(path)] = std::move(made);
    s.changed = true;
    return fail(s.fat.writeFsInfo());
}

int FatVolume::writeAt(const DosPath& path, std::uint32_t offset, const void* bytes, std::size_t count) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    const auto made = s.created.find(joined(path));
    if (made == s.created.end()) return fail(EPERM);
    State::Created& file = made->second;
    if (count == 0) return fail(0);
    const std::uint64_t end = std::uint64_t{offset} + count;
    if (end > 0xFFFFFFFFull) return fail(EFBIG);
    const std::uint64_t clusterBytes = s.g.clusterBytes();
    const std::uint64_t newSize = std::max<std::uint64_t>(file.size, end);
    const std::uint64_t needed = (newSize + clusterBytes - 1) / clusterBytes;
    // A write that fails gives back the clusters it took, so that the entry, which keeps its
    // old size, and its chain still agree when the run's failure is committed.
    const State::Created before = file;
    std::vector<std::uint32_t> taken;
    const auto giveBack = [&](int error) {
        for (const std::uint32_t cluster : taken) s.fat.set(cluster, 0);
        if (before.last != 0 && !taken.empty()) s.fat.set(before.last, s.fat.endOfChain());
        if (!taken.empty()) s.sound.erase(file.first);
        file = before;
        return fail(error);
    };
    if (needed > file.clusters) {
        std::uint32_t free = 0, allocatable = 0;
        if (const int error = s.fat.freeCounts(free, allocatable)) return fail(error);
        if (needed - file.clusters > allocatable) return fail(s.full(FatProblem::NoRoom));
        // The chain is known sound from its first cluster on and stays so as it grows:
        // every cluster it gains was free in every copy and is linked to from no entry but
        // its own chain's (allocatedAreUnlinked()), so no pass over the FAT need vouch for
        // it. Where the FAT could not tell that, the chain is vouched for when next used.
        const auto known = s.sound.find(file.first);
        Chain* grown = known != s.sound.end() ? &known->second : nullptr;
        while (file.clusters < needed) {
            std::uint32_t cluster = 0;
            if (const int error = s.fat.allocate(cluster)) return giveBack(error);
            if (cluster == 0) return giveBack(s.full(FatProblem::NoRoom));
            taken.push_back(cluster);
            if (!s.fat.allocatedAreUnlinked()) {
                if (grown) s.sound.erase(file.first);
                grown = nullptr;
            }
            if (file.last != 0) {
                if (const int error = s.fat.set(file.last, cluster)) return giveBack(error);
            } else {
                file.first = cluster;
                if (s.fat.allocatedAreUnlinked()) grown = &(s.sound[cluster] = Chain{cluster, 0, {}, 0});
            }
            file.last = cluster;
            ++file.clusters;
            if (!file.spans.empty() && file.spans.back().last + 1 == cluster) {
                file.spans.back().last = cluster;
            } else {
                file.spans.push_back({cluster, cluster});
            }
            if (grown) {
                if (!grown->spans.empty() && grown->spans.back().last + 1 == cluster) {
                    grown->spans.back().last = cluster;
                } else {
                    grown->spans.push_back({cluster, cluster});
                }
                ++grown->length;
                grown->lastCluster = cluster;
            }
        }
    }
    // Whole sectors from the one where the old end or the write begins: old bytes kept,
    // the gap and the tail of the last sector zero. The sectors the write's bytes fill
    // whole go to the disk as they are, a run of neighbouring clusters in one call; the
    // others (the first and last sector, a gap) through a buffer of at most 256 KiB.
    constexpr std::uint64_t kMostBuffered = 256 * 1024;
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    const std::uint64_t sector = DiskChanges::kSector;
    const std::uint64_t from = std::min<std::uint64_t>(offset, file.size) / sector * sector;
    const std::uint64_t to = (end + sector - 1) / sector * sector;
    const std::uint64_t wholeFrom = (std::uint64_t{offset} + sector - 1) / sector * sector, wholeTo = end / sector * sector;
    std::string buffer;
    for (std::uint64_t pos = from; pos < to;) {
        std::uint32_t cluster = 0;
        std::uint64_t following = 0;
        if (!clusterInSpans(file.spans, pos / clusterBytes, file.cursor, cluster, following)) return giveBack(EIO);
        const std::uint64_t runEnd = std::min(to, (pos / clusterBytes + following) * clusterBytes);
        const std::uint64_t device = s.g.clusterOffset(cluster) + pos % clusterBytes;
        if (pos >= wholeFrom && pos < wholeTo) {
            const std::uint64_t stop = std::min(runEnd, wholeTo);
            if (const int error = s.disk.writeData(device, in + (pos - offset), static_cast<std::size_t>(stop - pos))) return giveBack(error);
            pos = stop;
            continue;
        }
        const std::uint64_t stop = std::min({runEnd, pos < wholeFrom ? wholeFrom : to, pos + kMostBuffered});
        buffer.assign(static_cast<std::size_t>(stop - pos), '\0');
        const std::uint64_t oldEnd = std::min<std::uint64_t>(stop, file.size);
        if (oldEnd > pos) {
            const std::uint64_t oldSectors = (oldEnd - pos + sector - 1) / sector * sector;
            if (const int error = s.disk.read(device, buffer.data(), static_cast<std::size_t>(oldSectors))) return giveBack(error);
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(oldEnd - pos), buffer.end(), '\0');
        }
        const std::uint64_t copyFrom = std::max<std::uint64_t>(pos, offset), copyTo = std::min(stop, end);
        if (copyTo > copyFrom) std::memcpy(buffer.data() + (copyFrom - pos), in + (copyFrom - offset), copyTo - copyFrom);
        if (const int error = s.disk.writeData(device, buffer.data(), buffer.size())) return giveBack(error);
        pos = stop;
    }
    file.size = static_cast<std::uint32_t>(newSize);
    std::uint8_t raw[kEntry];
    if (const int error = s.readRaw(file.slot, raw)) return giveBack(error);
    s.setCluster(raw, file.first);
    put32(raw + 28, file.size);
    const DosTime now = dosTimeOf(std::time(nullptr));
    put16(raw + 18, now.date);
    put16(raw + 22, now.time);
    put16(raw + 24, now.date);
    raw[11] |= 0x20;
    if (const int error = s.disk.hold(file.slot, raw, kEntry)) return giveBack(error);
    s.changed = true;
    return fail(s.fat.writeFsInfo());
}

int FatVolume::rename(const DosPath& from, const DosPath& to) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    if (from.empty() || to.empty()) return fail(EINVAL);
    std::uint8_t name[11];
    if (!shortNameBytes(to.back(), name)) return fail(EINVAL);
    Located source, target;
    Chain moved;
    if (const int error = s.entryAt(from, source, true, &moved)) return fail(error);
    const int there = s.entryAt(to, target, false);
    if (there == 0) return fail(EEXIST);
    if (there != ENOENT || target.folders.size() != to.size()) return fail(there);
    // A folder moved into itself would leave its tree cut off from the root.
    if (source.entry.isFolder() && to.size() > from.size() && std::equal(from.begin(), from.end(), to.begin())) {
        return fail(EINVAL);
    }
    std::vector<Chain> chains;
    State::addFolders(source, chains);
    State::addFolders(target, chains);
    if (source.entry.firstCluster != 0) chains.push_back(moved);
    if (const int error = s.vouchFor(std::move(chains))) return fail(error);
    Folder& oldFolder = source.folders.back();
    Folder& newFolder = target.folders.back();
    const std::uint64_t oldSlot = oldFolder.slotOffset(source.index);
    std::uint8_t raw[kEntry];
    std::memcpy(raw, source.raw, kEntry);
    std::uint64_t newSlot = oldSlot;
    if (oldFolder.cluster == newFolder.cluster) {
        if (const int error = s.dropLongName(oldFolder, source.index, source.raw)) return fail(error);
        const std::uint8_t plain = 0;  // the name as given: no lower-case flags
        if (const int error = s.disk.hold(oldSlot, name, sizeof name)) return fail(error);
        if (const int error = s.disk.hold(oldSlot + 12, &plain, 1)) return fail(error);
    } else {
        std::size_t index = 0;
        if (const int error = s.freeSlot(newFolder, index, true)) return fail(error);
        newSlot = newFolder.slotOffset(index);
        std::memcpy(raw, name, sizeof name);
        raw[12] = 0;  // the name as given: no lower-case flags
        if (const int error = s.disk.hold(newSlot, raw, kEntry)) return fail(error);
        if (const int error = s.dropLongName(oldFolder, source.index, source.raw)) return fail(error);
        if (const int error = s.disk.hold(oldSlot, &kFree, 1)) return fail(error);
        if (source.entry.isFolder()) {
            // Its ".." names the folder it now stands in (0 for the root, FAT32's too).
            const std::uint32_t parent = newFolder.cluster == (s.g.fatBits == 32 ? s.g.rootCluster : 0) ? 0 : newFolder.cluster;
            std::uint8_t dotDot[kEntry];
            const std::uint64_t slot = s.g.clusterOffset(source.entry.firstCluster) + kEntry;
            if (const int error = s.readRaw(slot, dotDot)) return fail(error);
            if (dotDot[0] == '.' && dotDot[1] == '.') {
                s.setCluster(dotDot, parent);
                if (const int error = s.disk.hold(slot, dotDot, kEntry)) return fail(error);
            }
        }
    }
    const auto made = s.created.find(joined(from));
    if (made != s.created.end()) {
        State::Created file = made->second;
        file.slot = newSlot;
        s.created.erase(made);
        s.created[joined(to)] = file;
    }
    s.changed = true;
    return fail(s.fat.writeFsInfo());
}

int FatVolume::remove(const DosPath& path) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    Located at;
    Chain chain;
    if (const int error = s.entryAt(path, at, false)) return fail(error);
    if (at.entry.isFolder()) return fail(EISDIR);
    if (const int error = s.entryAt(path, at, true, &chain)) return fail(error);
    Folder& folder = at.folders.back();
    for (std::uint32_t cluster = at.entry.firstCluster, left = static_cast<std::uint32_t>(chain.length);
         cluster != 0 && left > 0; --left) {
        std::uint32_t next = 0;
        if (const int error = s.fat.get(cluster, next)) return fail(error);
        if (const int error = s.fat.set(cluster, 0)) return fail(error);
        cluster = s.g.isCluster(next) ? next : 0;
    }
    s.sound.erase(at.entry.firstCluster);
    if (const int error = s.dropLongName(folder, at.index, at.raw)) return fail(error);
    if (const int error = s.disk.hold(folder.slotOffset(at.index), &kFree, 1)) return fail(error);
    s.created.erase(joined(path));
    s.changed = true;
    return fail(s.fat.writeFsInfo());
}

int FatVolume::setAttributes(const DosPath& path, std::uint8_t attributes) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    Located at;
    if (const int error = s.entryAt(path, at, false)) return fail(error);
    const auto byte = static_cast<std::uint8_t>((at.raw[11] & ~kChangeable) | (attributes & kChangeable));
    if (byte == at.raw[11]) return fail(0);
    s.changed = true;
    return fail(s.disk.hold(at.folders.back().slotOffset(at.index) + 11, &byte, 1));
}

int FatVolume::room(const DosPath& folder, std::uint64_t length, std::uint64_t& freeBytes, std::uint64_t& neededBytes) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    freeBytes = neededBytes = 0;
    Located at;
    if (const int error = s.folderOf(folder, at)) return fail(error);
    std::uint32_t free = 0, allocatable = 0;
    if (const int error = s.fat.freeCounts(free, allocatable)) return fail(error);
    const std::uint64_t clusterBytes = s.g.clusterBytes();
    freeBytes = std::uint64_t{allocatable} * clusterBytes;
    neededBytes = (length + clusterBytes - 1) / clusterBytes * clusterBytes;
    std::size_t index = 0;
    Folder& where = at.folders.back();
    const std::size_t before = where.slots();
    if (const int error = s.freeSlot(where, index, false)) return fail(error);
    if (index >= before) neededBytes += clusterBytes;
    return fail(0);
}

int FatVolume::check(const std::vector<DosPath>& paths, bool withNeighbours) {
    State& s = *state_;
    if (s.changed && s.disk.empty()) return fail(ESTALE);
    // The check before an exchange, whose room is asked next: the free counts come in the
    // same pass over the FAT.
    if (withNeighbours) s.fat.countInNextPass();
    std::vector<Chain> chains;
    for (const DosPath& path : paths) {
        Located at;
        if (path.empty()) {
            if (const int error = s.folderOf(path, at)) return fail(error);
            State::addFolders(at, chains);
            continue;
        }
        // Walked here, vouched for together below: one pass over the FAT for them all.
        const int error = s.entryAt(path, at, true, nullptr, &chains);
        if (error == ENOTDIR || (error == ENOENT && at.folders.size() != path.size())) continue;
        if (error != 0 && error != ENOENT) return fail(error);
        if (!withNeighbours) continue;
        int walked = 0;
        const int scanned = s.scan(at.folders.back(), [&](std::size_t, const std::uint8_t* raw) {
            const FatEntry entry = s.entryOf(raw);
            Chain chain;
            bool has = false;
            if (entry.isFolder()) {
                // A folder that names the root would send a walk round for ever.
                if (entry.firstCluster == 0) {
                    walked = s.damaged(FatProblem::FolderLoops);
                    return true;
                }
                walked = s.chainOf(entry.firstCluster, chain);
                has = true;
            } else {
                walked = s.fileChain(entry, chain, has);
            }
            if (walked == 0 && has) chains.push_back(std::move(chain));
            return walked != 0;
        });
        if (scanned != 0) return fail(scanned);
        if (walked != 0) return fail(walked);
    }
    return fail(s.vouchFor(std::move(chains)));
}

}  // namespace kedro

// The folders of a FAT volume, entry by entry: where their slots lie, a path followed down
// through them, a free slot found (the folder grown where it has none), the entries listed.
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/disk_image/dos_path.h"
#include "platform/disk_image/fat_names.h"
#include "platform/disk_image/fat_volume_state.h"
#include "platform/disk_image/error_numbers.h"

namespace kedro {

using namespace fat_entry;

// On FAT32 the first cluster is split: the low half at byte 26, the high half at byte 20, so
// halves 0x0005 and 0x0001 give 0x10005. On FAT12 and FAT16 the bytes at 20 are left out of the
// number, whatever they hold.
FatEntry FatVolume::State::entryOf(const std::uint8_t* raw) const {
    FatEntry entry;
    entry.name = shortNameText(raw);
    entry.attributes = raw[11];
    entry.firstCluster = le16(raw + 26) | (g.fatBits == 32 ? le16(raw + 20) << 16 : 0);
    entry.size = le32(raw + 28);
    return entry;
}

// The counterpart of entryOf(): it changes the caller's copy of the entry alone, which must then
// be held to reach the disk. Bytes 20 and 21 are left as they were on FAT12 and FAT16.
void FatVolume::State::setCluster(std::uint8_t* raw, std::uint32_t cluster) const {
    put16(raw + 26, cluster & 0xFFFF);
    if (g.fatBits == 32) put16(raw + 20, cluster >> 16);
}

// Turns a folder into a flat list of sector offsets, so that a slot number can be used without
// regard to how the chain is scattered. Cluster 0 stands for the fixed root of FAT12 and FAT16,
// which has no chain; the FAT32 root comes in by its own cluster number.
int FatVolume::State::folderAt(std::uint32_t cluster, FatFolder& folder) {
    folder = FatFolder{};
    folder.cluster = cluster;
    if (cluster == 0) {
        const std::uint64_t sectors = (g.rootFolderBytes() + DiskChanges::kSector - 1) / DiskChanges::kSector;
        for (std::uint64_t s = 0; s < sectors; ++s) folder.sectors.push_back(g.rootFolderOffset() + s * DiskChanges::kSector);
        // Taken from the boot sector and not from the sectors, since the last sector may be only
        // partly the root's; scan() and freeSlot() stop at this count.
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

// Calls visit with each live entry and its slot number, which counts the skipped slots too and so
// fits slotOffset(). A visit that returns true ends the scan, but the result is 0 either way: a
// caller learns of a match through what its visitor captured.
int FatVolume::State::scan(const FatFolder& folder, const std::function<bool(std::size_t, const std::uint8_t*)>& visit) {
    // Neighbouring sectors are read together, up to eight at a time.
    constexpr std::size_t kTogether = 8;
    std::uint8_t sectors[kTogether * DiskChanges::kSector];
    for (std::size_t s = 0; s < folder.sectors.size();) {
        std::size_t n = 1;
        // The run goes on only while each sector lies directly behind the one before; where the
        // chain jumps, a new read begins.
        while (n < kTogether && s + n < folder.sectors.size() && folder.sectors[s + n] == folder.sectors[s] + n * DiskChanges::kSector) {
            ++n;
        }
        if (const int error = disk.read(folder.sectors[s], sectors, n * DiskChanges::kSector)) return error;
        for (std::size_t i = 0; i < n * kPerSector; ++i) {
            const std::uint8_t* raw = sectors + i * kEntry;
            // A first byte of 0 is the end mark: what lies behind it is never looked at, even if
            // it resembles entries.
            if (s * kPerSector + i >= folder.count || raw[0] == 0) return 0;
            // Skipping names that begin with a dot keeps "." and ".." out of listings and stops a
            // path from climbing through them.
            if (raw[0] == kFree || raw[11] == kLongName || (raw[11] & kLabelBit) != 0 || raw[0] == '.') continue;
            if (visit(s * kPerSector + i, raw)) return 0;
        }
        s += n;
    }
    return 0;
}

// Leaves in at.folders the root and each folder entered. For A\B\C at depth 2 that is root, A and
// B: as many as the path has names, which is how create() and rename() tell a missing last name
// from a missing parent. A missing parent gives ENOENT; a missing last name gives 0 with found
// still false. A depth of path.size() or more opens every name as a folder.
int FatVolume::State::locate(const DosPath& path, std::size_t depth, FatLocated& at) {
    at = FatLocated{};
    at.folders.emplace_back();
    if (const int error = folderAt(g.fatBits == 32 ? g.rootCluster : 0, at.folders.back())) return error;
    for (std::size_t i = 0; i <= depth && i < path.size(); ++i) {
        bool found = false;
        const std::string& name = path[i];
        if (const int error = scan(at.folders.back(), [&](std::size_t index, const std::uint8_t* raw) {
                // Only the stored name is upper-cased here, so the path's names must already be in
                // upper case to match.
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
        FatFolder below;
        if (const int error = folderAt(at.entry.firstCluster, below)) return error;
        // These pointers reach into at.folders, whose elements may move at the push_back below, so
        // the list is built anew for each level. The fixed root is left out because it has no
        // chain.
        std::vector<const Chain*> chains{&below.chain};
        for (const FatFolder& above : at.folders) {
            if (above.cluster != 0) chains.push_back(&above.chain);
        }
        if (chainsOverlap(chains)) return damaged(FatProblem::FolderLoops);
        at.folders.push_back(std::move(below));
    }
    return 0;
}

// Gives the first deleted or unused slot, or grows the folder by one cluster. With change false
// nothing is written, and a full folder that may still grow yields the index its next cluster
// would begin at.
int FatVolume::State::freeSlot(FatFolder& folder, std::size_t& index, bool change) {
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
    // The fixed root lies between the FATs and the clusters and cannot grow.
    if (folder.cluster == 0) return full(FatProblem::RootFull);
    if (folder.slots() + g.clusterBytes() / kEntry > kMostEntries) return full(FatProblem::NoRoom);
    if (!change) {
        index = folder.slots();
        return 0;
    }
    std::uint32_t cluster = 0;
    if (const int error = fat.allocate(cluster)) return error == ENOSPC ? full(FatProblem::NoRoom) : error;
    if (const int error = fat.set(folder.chain.lastCluster, cluster)) return error;
    // The cluster was free: its sectors need no original in the journal.
    const std::string zeros(static_cast<std::size_t>(g.clusterBytes()), '\0');
    if (const int error = disk.hold(g.clusterOffset(cluster), zeros.data(), zeros.size(), false)) return error;
    index = folder.slots();
    // The caller's folder is brought up to date along with the disk, because callers ask
    // slotOffset(index) for the new slot right after this returns.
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

// Walks back from the short entry over the long-name pieces stored before it, 20 at most, as 255
// characters at 13 a piece need. The checksum must come from the short name as it stood, so
// rename() passes the original bytes. The first slot that does not match ends the walk, which
// leaves a neighbour's pieces alone.
int FatVolume::State::dropLongName(const FatFolder& folder, std::size_t index, const std::uint8_t* shortEntry) {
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

// The root has no entry of its own, so one is made up with an empty name; its folder is still
// opened, so that a damaged root is reported.
int FatVolume::find(const DosPath& path, FatEntry& entry) {
    State& s = *state_;
    if (s.stale()) return fail(ESTALE);
    if (path.empty()) {
        entry = FatEntry{"", kFolderBit, s.g.fatBits == 32 ? s.g.rootCluster : 0, 0};
        FatLocated at;
        return fail(s.folderOf(path, at));
    }
    FatLocated at;
    if (const int error = s.entryAt(path, at, false)) return fail(error);
    entry = at.entry;
    return fail(0);
}

// A failed read can leave the entries found before it in the list, so the result must be checked
// before the list is used.
int FatVolume::list(const DosPath& folder, std::vector<FatEntry>& entries) {
    State& s = *state_;
    if (s.stale()) return fail(ESTALE);
    entries.clear();
    FatLocated at;
    if (const int error = s.folderOf(folder, at)) return fail(error);
    return fail(s.scan(at.folders.back(), [&](std::size_t, const std::uint8_t* raw) {
        entries.push_back(s.entryOf(raw));
        return false;
    }));
}

}  // namespace kedro

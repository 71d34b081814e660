// The changes a FAT volume is asked for: a new file made and written, an entry renamed or
// moved, a file removed, attributes set. Each is held in the disk's changes (the new file's
// data aside, in clusters every FAT copy marks free) until the caller commits them.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/disk_image/fat_names.h"
#include "platform/disk_image/fat_volume_state.h"

namespace kedro {

using namespace fat_entry;

namespace {

// The key of a path in the files this object made.
std::string joined(const DosPath& path) {
    std::string key;
    for (const std::string& name : path) key += "\\" + name;
    return key;
}

}  // namespace

int FatVolume::create(const DosPath& path) {
    State& s = *state_;
    if (s.stale()) return fail(ESTALE);
    if (path.empty()) return fail(EINVAL);
    std::uint8_t name[11];
    if (const int error = shortNameBytes(path.back(), name)) return fail(error);
    FatLocated at;
    const int error = s.entryAt(path, at, false);
    if (error == 0) return fail(EEXIST);
    if (error != ENOENT || at.folders.size() != path.size()) return fail(error);
    FatFolder& folder = at.folders.back();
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
    if (s.stale()) return fail(ESTALE);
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
            if (const int error = s.fat.allocate(cluster)) return giveBack(error == ENOSPC ? s.full(FatProblem::NoRoom) : error);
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
        if (const int error = clusterInSpans(file.spans, pos / clusterBytes, file.cursor, cluster, following)) return giveBack(error);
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
    if (s.stale()) return fail(ESTALE);
    if (from.empty() || to.empty()) return fail(EINVAL);
    std::uint8_t name[11];
    if (const int error = shortNameBytes(to.back(), name)) return fail(error);
    FatLocated source, target;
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
    FatFolder& oldFolder = source.folders.back();
    FatFolder& newFolder = target.folders.back();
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
    if (s.stale()) return fail(ESTALE);
    FatLocated at;
    Chain chain;
    if (const int error = s.entryAt(path, at, false)) return fail(error);
    if (at.entry.isFolder()) return fail(EISDIR);
    if (const int error = s.entryAt(path, at, true, &chain)) return fail(error);
    FatFolder& folder = at.folders.back();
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
    if (s.stale()) return fail(ESTALE);
    FatLocated at;
    if (const int error = s.entryAt(path, at, false)) return fail(error);
    const auto byte = static_cast<std::uint8_t>((at.raw[11] & ~kChangeable) | (attributes & kChangeable));
    if (byte == at.raw[11]) return fail(0);
    s.changed = true;
    return fail(s.disk.hold(at.folders.back().slotOffset(at.index) + 11, &byte, 1));
}

}  // namespace kedro

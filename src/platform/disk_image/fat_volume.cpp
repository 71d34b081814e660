// A FAT volume opened, read and measured: its boot sector taken, a file's bytes read a run
// of neighbouring clusters at a time, the room a new file needs told.
#include "platform/disk_image/fat_volume.h"

#include <algorithm>
#include <cerrno>

#include "platform/disk_image/fat_volume_state.h"
#include "platform/disk_image/error_numbers.h"

namespace kedro {

FatVolume::FatVolume(std::unique_ptr<State> state) : state_(std::move(state)) {}
FatVolume::~FatVolume() = default;

// Every return of read() and room() goes through here, success included, so problem() speaks of
// the latest call alone. The state's reason is cleared once taken; left there, it would be
// reported for a later EUCLEAN or ENOSPC that set none of its own.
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
    // Either mark is enough: a jump instruction at the start, or 0x55 0xAA in the last two bytes.
    // fatGeometryOf() then judges the fields themselves.
    const bool marked = boot[0] == 0xEB || boot[0] == 0xE9 || (boot[510] == 0x55 && boot[511] == 0xAA);
    FatGeometry geometry;
    BootSectorProblem unread = BootSectorProblem::None;
    if (!marked || fatGeometryOf(boot, firstSector * DiskChanges::kSector, geometry, unread) != 0) {
        problem = FatProblem::NotFat;
        return EINVAL;
    }
    if (geometry.bytesPerSector != DiskChanges::kSector) {
        problem = FatProblem::SectorSize;
        return EINVAL;
    }
    // A volume smaller than the sectors it may take is accepted; only one that claims more is
    // refused.
    if (geometry.totalSectors > sectors) {
        problem = FatProblem::PastEnd;
        return EUCLEAN;
    }
    // Set on success alone: after an error the caller's pointer is as it was. The constructor is
    // private, hence the plain new.
    volume.reset(new FatVolume(std::make_unique<State>(disk, geometry)));
    return 0;
}

int FatVolume::read(const DosPath& path, std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) {
    State& s = *state_;
    if (s.stale()) return fail(ESTALE);
    got = 0;
    FatLocated at;
    Chain chain;
    if (const int error = s.entryAt(path, at, true, &chain)) return fail(error);
    if (at.entry.isFolder()) return fail(EISDIR);
    // This also keeps the subtraction below from wrapping round, and an empty file from having a
    // cluster looked up.
    if (offset >= at.entry.size) return fail(0);
    const std::uint64_t want = std::min<std::uint64_t>(count, at.entry.size - offset);
    const std::uint64_t clusterBytes = s.g.clusterBytes();
    auto* out = static_cast<char*>(buffer);
    // The remembered place belongs to one chain, told by its first cluster; for another file it
    // starts afresh.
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
        if (const int error = clusterInSpans(chain.spans, position / clusterBytes, s.readAt, cluster, following)) return fail(error);
        const std::uint64_t within = position % clusterBytes;
        // `following` counts the neighbours from `cluster` on, itself included. With 4096-byte
        // clusters, offset 5000, 10000 bytes wanted and two neighbours, the first piece is 2 *
        // 4096 - 904 = 7288 bytes, and the next starts on a cluster boundary at 12288.
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(want - got, following * clusterBytes - within));
        if (const int error = s.disk.read(s.g.clusterOffset(cluster) + within, out + got, piece)) return fail(error);
        got += piece;
    }
    return fail(0);
}

int FatVolume::room(const DosPath& folder, std::uint64_t length, std::uint64_t& freeBytes, std::uint64_t& neededBytes) {
    State& s = *state_;
    if (s.stale()) return fail(ESTALE);
    freeBytes = neededBytes = 0;
    FatLocated at;
    if (const int error = s.folderOf(folder, at)) return fail(error);
    std::uint32_t free = 0, allocatable = 0;
    if (const int error = s.fat.freeCounts(free, allocatable)) return fail(error);
    const std::uint64_t clusterBytes = s.g.clusterBytes();
    // Clusters these changes freed are not counted, as allocate() will not give them.
    freeBytes = std::uint64_t{allocatable} * clusterBytes;
    // Rounded up to whole clusters: with 4096-byte ones, 5000 bytes need 8192, and 0 need none.
    neededBytes = (length + clusterBytes - 1) / clusterBytes * clusterBytes;
    std::size_t index = 0;
    FatFolder& where = at.folders.back();
    const std::size_t before = where.slots();
    if (const int error = s.freeSlot(where, index, false)) return fail(error);
    // A slot past those the folder has now means it must grow by a cluster.
    if (index >= before) neededBytes += clusterBytes;
    return fail(0);
}

}  // namespace kedro

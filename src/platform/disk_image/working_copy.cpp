#include "platform/disk_image/working_copy.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace kedro {

namespace {

constexpr std::uint64_t kSector = BlockDevice::kSectorSize;
constexpr std::uint64_t kChunk = 1 << 20;  // bytes moved at a time: the memory a fill or a comparison takes

std::uint64_t sectorBelow(std::uint64_t offset) { return offset / kSector * kSector; }
std::uint64_t sectorAbove(std::uint64_t offset) { return (offset + kSector - 1) / kSector * kSector; }

// A range joined to the last one of the list when they touch and are of one kind.
void append(std::vector<ImageChange>& list, std::uint64_t offset, std::uint64_t length, bool needsOriginal) {
    if (!list.empty() && list.back().needsOriginal == needsOriginal && list.back().offset + list.back().length == offset) {
        list.back().length += length;
        return;
    }
    list.push_back(ImageChange{offset, length, needsOriginal});
}

}  // namespace

WorkingCopy::WorkingCopy(BlockDevice& image, SystemCalls& calls) : image_(image), calls_(calls) {}

WorkingCopy::~WorkingCopy() {
    if (fd_ >= 0) calls_.close(fd_);
}

int WorkingCopy::create(const std::string& path) {
    const int fd = calls_.open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(errno);
    fd_ = fd;
    path_ = path;
    // Read and written in whole sectors, as the image is.
    file_ = std::make_unique<RawBlockDevice>(fd_, image_.size(), calls_);
    // The disk's size, all of it a hole but its last sector, written as the zeros a hole
    // reads as: mtools finds every offset of the image in it. That sector is not filled
    // from the image, so nothing of it ever goes back.
    const std::vector<char> zeros(BlockDevice::kSectorSize, '\0');
    return writeHere(image_.size() - BlockDevice::kSectorSize, zeros.data(), zeros.size());
}

int WorkingCopy::readBack(std::uint64_t offset, void* buffer, std::size_t count) {
    return file_->read(offset, buffer, count) == 0 ? 0 : fail(file_->lastError());
}

int WorkingCopy::writeHere(std::uint64_t offset, const void* buffer, std::size_t count) {
    return file_->write(offset, buffer, count) == 0 ? 0 : fail(file_->lastError());
}

bool WorkingCopy::isFilled(std::uint64_t offset) const {
    auto next = filled_.upper_bound(offset);
    return next != filled_.begin() && std::prev(next)->second > offset;
}

std::uint64_t WorkingCopy::filledBytes() const {
    std::uint64_t total = 0;
    for (const auto& [start, end] : filled_) total += end - start;
    return total;
}

void WorkingCopy::markFilled(std::uint64_t start, std::uint64_t end) {
    auto at = filled_.upper_bound(start);
    if (at != filled_.begin() && std::prev(at)->second >= start) --at;
    while (at != filled_.end() && at->first <= end) {
        start = std::min(start, at->first);
        end = std::max(end, at->second);
        at = filled_.erase(at);
    }
    filled_.emplace(start, end);
}

int WorkingCopy::fill(std::uint64_t offset, std::uint64_t length) {
    const std::uint64_t end = std::min(sectorAbove(offset + length), image_.size());
    std::uint64_t at = sectorBelow(offset);
    std::vector<char> buffer;
    while (at < end) {
        // Past what is filled already, up to the next filled range.
        const auto next = filled_.upper_bound(at);
        if (next != filled_.begin() && std::prev(next)->second > at) {
            at = std::prev(next)->second;
            continue;
        }
        const std::uint64_t gapEnd = next == filled_.end() ? end : std::min(end, next->first);
        const std::uint64_t count = std::min(gapEnd - at, kChunk);
        buffer.resize(count);
        if (image_.read(at, buffer.data(), count) != 0) return fail(image_.lastError());
        if (writeHere(at, buffer.data(), count) != 0) return -1;
        markFilled(at, at + count);
        at += count;
    }
    return 0;
}

int WorkingCopy::readFat(const Volume& volume, std::uint32_t copy, std::vector<std::uint8_t>& fat) {
    fat.resize(volume.geometry.fatBytes());
    return readBack(volume.geometry.fatOffset(copy), fat.data(), fat.size());
}

const FatGeometry* WorkingCopy::geometryAt(std::uint64_t volumeOffset) const {
    const auto volume = volumes_.find(volumeOffset);
    return volume == volumes_.end() ? nullptr : &volume->second.geometry;
}

int WorkingCopy::fillVolume(std::uint64_t volumeOffset) {
    if (volumes_.count(volumeOffset) != 0) return 0;
    std::uint8_t boot[kSector];
    if (image_.read(volumeOffset, boot, kSector) != 0) return fail(image_.lastError());
    std::string why;
    const std::optional<FatGeometry> geometry = fatGeometryOf(boot, volumeOffset, why);
    if (!geometry) return fail(EINVAL);
    Volume volume{*geometry, {}};
    if (fillVolumeParts(volume) != 0) return -1;
    volumes_.emplace(volumeOffset, std::move(volume));
    return 0;
}

int WorkingCopy::fillVolumeParts(Volume& volume) {
    const FatGeometry& g = volume.geometry;
    if (fill(g.volumeOffset, g.bytesPerSector) != 0) return -1;
    if (g.fsInfoSector != 0 && fill(g.sectorOffset(g.fsInfoSector), g.bytesPerSector) != 0) return -1;
    // Every copy whole: mtools reads the FAT as it needs it, and a hole would read as free.
    for (std::uint32_t copy = 0; copy < g.fatCount; ++copy) {
        if (fill(g.fatOffset(copy), g.fatBytes()) != 0) return -1;
    }
    std::vector<std::uint8_t> active, other;
    if (readFat(volume, g.activeFat, active) != 0) return -1;
    volume.freeBefore.assign(std::size_t{g.clusterCount} + 2, false);
    for (std::uint32_t c = 2; g.isCluster(c); ++c) volume.freeBefore[c] = g.entry(active.data(), c) == 0;
    for (std::uint32_t copy = 0; copy < g.fatCount; ++copy) {
        if (copy == g.activeFat) continue;
        if (readFat(volume, copy, other) != 0) return -1;
        for (std::uint32_t c = 2; g.isCluster(c); ++c) {
            if (g.entry(other.data(), c) == 0) continue;
            // Free in the copy mtools reads but not in another: mtools may write it, and
            // what was there is kept by filling it.
            if (volume.freeBefore[c] && fill(g.clusterOffset(c), g.clusterBytes()) != 0) return -1;
            volume.freeBefore[c] = false;
        }
    }
    if (g.fatBits != 32) return fill(g.rootFolderOffset(), g.rootFolderBytes());
    return fillRootChain(volume, active);
}

int WorkingCopy::fillRootChain(const Volume& volume, const std::vector<std::uint8_t>& fat) {
    const FatGeometry& g = volume.geometry;
    // No chain is longer than the clusters there are: a loop in a damaged FAT ends.
    std::uint32_t cluster = g.rootCluster;
    for (std::uint32_t steps = 0; g.isCluster(cluster) && steps < g.clusterCount; ++steps) {
        if (fill(g.clusterOffset(cluster), g.clusterBytes()) != 0) return -1;
        const std::uint32_t next = g.entry(fat.data(), cluster);
        if (g.endsChain(next)) break;
        cluster = next;
    }
    return 0;
}

int WorkingCopy::fillClusters(std::uint64_t volumeOffset, std::uint32_t first, std::uint32_t last) {
    const auto found = volumes_.find(volumeOffset);
    if (found == volumes_.end()) return fail(EINVAL);
    const Volume& volume = found->second;
    const FatGeometry& g = volume.geometry;
    for (std::uint32_t c = first; c <= last && g.isCluster(c);) {
        // A cluster free before the run holds nothing of the image's, and perhaps what
        // mtools has written since.
        if (volume.freeBefore[c]) {
            ++c;
            continue;
        }
        // The clusters in use that follow lie one after another: one fill for them all.
        std::uint32_t end = c;
        while (end < last && g.isCluster(end + 1) && !volume.freeBefore[end + 1]) ++end;
        if (fill(g.clusterOffset(c), std::uint64_t{end - c + 1} * g.clusterBytes()) != 0) return -1;
        c = end + 1;
    }
    return 0;
}

int WorkingCopy::changedSectors(std::vector<ImageChange>& into) {
    std::vector<char> before, now;
    for (const auto& [start, end] : filled_) {
        for (std::uint64_t at = start; at < end;) {
            const std::uint64_t count = std::min(end - at, kChunk);
            before.resize(count);
            now.resize(count);
            if (image_.read(at, before.data(), count) != 0) return fail(image_.lastError());
            if (readBack(at, now.data(), count) != 0) return -1;
            for (std::uint64_t s = 0; s < count; s += kSector) {
                if (!std::equal(now.begin() + static_cast<std::ptrdiff_t>(s),
                                now.begin() + static_cast<std::ptrdiff_t>(s + kSector),
                                before.begin() + static_cast<std::ptrdiff_t>(s))) {
                    append(into, at + s, kSector, true);
                }
            }
            at += count;
        }
    }
    return 0;
}

int WorkingCopy::newlyUsedClusters(const Volume& volume, std::vector<ImageChange>& into) {
    const FatGeometry& g = volume.geometry;
    std::vector<std::uint8_t> fat;
    if (readFat(volume, g.activeFat, fat) != 0) return -1;
    for (std::uint32_t c = 2; g.isCluster(c); ++c) {
        if (!volume.freeBefore[c] || g.entry(fat.data(), c) == 0) continue;
        // Whole: what mtools left unwritten in it (a folder's zeros) must not stay the image's.
        const std::uint64_t start = g.clusterOffset(c);
        for (std::uint64_t at = start; at < start + g.clusterBytes(); at += kSector) {
            if (!isFilled(at)) append(into, at, kSector, false);
        }
    }
    return 0;
}

int WorkingCopy::changes(std::vector<ImageChange>& into) {
    std::vector<ImageChange> list;
    if (changedSectors(list) != 0) return -1;
    for (const auto& [offset, volume] : volumes_) {
        if (newlyUsedClusters(volume, list) != 0) return -1;
    }
    std::sort(list.begin(), list.end(), [](const ImageChange& a, const ImageChange& b) { return a.offset < b.offset; });
    into.clear();
    for (const ImageChange& change : list) append(into, change.offset, change.length, change.needsOriginal);
    return 0;
}

void WorkingCopy::committed(const std::vector<ImageChange>& written) {
    for (const ImageChange& change : written) markFilled(change.offset, change.offset + change.length);
}

}  // namespace kedro

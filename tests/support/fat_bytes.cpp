/*
 * Reads and edits a FAT volume straight in its image file. The constructor works out the layout
 * from the boot sector and loads the FAT copies into fats_; links are then answered from that
 * memory, while folder entries are read from the file at each lookup. setLink changes memory and
 * file together, so the two agree as long as no other program writes the FATs. An object built
 * before such a write keeps the old links, and a new one must be made to see the change. Path
 * lookups walk folder by folder through entryOffsets, which gets its clusters from chain.
 */
#include "support/fat_bytes.h"

#include <sstream>
#include <stdexcept>

#include "support/lived_in_tools.h"

namespace kedro::testing {

using namespace lived_in;

FatBytes::FatBytes(std::string imagePath, std::uint64_t volumeOffset) : path_(std::move(imagePath)), volumeOffset_(volumeOffset) {
    const Bytes boot = readAt(volumeOffset_, 512);
    bytesPerSector_ = le16(&boot[11]);
    sectorsPerCluster_ = boot[13];
    reservedSectors_ = le16(&boot[14]);
    fatCount_ = boot[16];
    rootEntries_ = le16(&boot[17]);
    // The 16-bit sector count is zero when the volume's size stands in the 32-bit field instead.
    totalSectors_ = le16(&boot[19]) != 0 ? le16(&boot[19]) : le32(&boot[32]);
    fatSectors_ = le16(&boot[22]);
    // A zero 16-bit FAT length marks FAT32, whose own length, flags and root cluster lie further
    // on in the sector.
    const bool fat32 = fatSectors_ == 0;
    if (fat32) {
        fatSectors_ = le32(&boot[36]);
        rootCluster_ = le32(&boot[44]);
        const std::uint32_t flags = le16(&boot[40]);
        mirrored_ = (flags & 0x80) == 0;
        if (!mirrored_) activeFat_ = flags & 0x0F;
    }
    // Must come before the divisions below, which would otherwise divide by zero.
    if (bytesPerSector_ == 0 || sectorsPerCluster_ == 0) throw std::runtime_error("no FAT boot sector in " + path_);
    // The sector of cluster 2, counted from the volume's start, with the root folder rounded up to
    // whole sectors. With 1 reserved sector, 2 FATs of 9 and 224 root entries of 32 bytes in
    // 512-byte sectors: 1 + 18 + 14 = 33. Of 2880 sectors, 2847 are then left for clusters, which
    // at one sector each is below 4085 and so FAT12.
    dataStart_ = reservedSectors_ + fatCount_ * fatSectors_ + (rootEntries_ * 32 + bytesPerSector_ - 1) / bytesPerSector_;
    clusters_ = (totalSectors_ - dataStart_) / sectorsPerCluster_;
    bits_ = fat32 ? 32 : clusters_ < 4085 ? 12 : 16;
    for (unsigned copy = 0; copy < fatCount_; ++copy) fats_.push_back(readAt(fatOffset(copy), fatLength()));
}

std::uint32_t FatBytes::endOfChain() const { return bits_ == 12 ? 0xFFF : bits_ == 16 ? 0xFFFF : 0x0FFFFFFF; }
std::uint32_t FatBytes::badMark() const { return bits_ == 12 ? 0xFF7 : bits_ == 16 ? 0xFFF7 : 0x0FFFFFF7; }

// `copy` may equal fatCount_: the result is then the first byte after the last FAT, which
// entryOffsets uses as the start of the fixed root folder.
std::uint64_t FatBytes::fatOffset(unsigned copy) const {
    return volumeOffset_ + (std::uint64_t{reservedSectors_} + std::uint64_t{copy} * fatSectors_) * bytesPerSector_;
}

// Clusters are numbered from 2, so `cluster` must be at least 2; a smaller number would wrap round
// in the subtraction.
std::uint64_t FatBytes::clusterOffset(std::uint32_t cluster) const {
    return volumeOffset_ + (std::uint64_t{dataStart_} + std::uint64_t{cluster - 2} * sectorsPerCluster_) * bytesPerSector_;
}

std::uint32_t FatBytes::linkIn(unsigned copy, std::uint32_t cluster) const {
    const Bytes& fat = fats_.at(copy);
    if (bits_ == 12) {
        // FAT12 packs two links into three bytes. Cluster 4 starts at byte 6 and takes the low 12
        // bits of the pair there; cluster 5 starts at byte 7 and takes the high 12.
        const std::uint32_t pair = le16(&fat.at(cluster + cluster / 2));
        return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
    if (bits_ == 16) return le16(&fat.at(2 * cluster));
    return le32(&fat.at(4 * cluster)) & 0x0FFFFFFF;
}

void FatBytes::putLink(Bytes& fat, std::uint32_t cluster, std::uint32_t value) const {
    if (bits_ == 12) {
        // One of the two bytes is shared with the neighbouring cluster's link, so its other half
        // is kept. Writing 0xABC for cluster 5 puts C in the high half of the first byte and 0xAB
        // in the second.
        std::uint8_t* p = &fat.at(cluster + cluster / 2);
        if ((cluster & 1) != 0) {
            p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((value << 4) & 0xF0));
            p[1] = static_cast<std::uint8_t>(value >> 4);
        } else {
            p[0] = static_cast<std::uint8_t>(value);
            p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        }
    } else if (bits_ == 16) {
        put16(&fat.at(2 * cluster), value);
    } else {
        std::uint8_t* p = &fat.at(4 * cluster);
        put32(p, (le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));  // the top four bits are not the link's
    }
}

void FatBytes::setLink(std::uint32_t cluster, std::uint32_t value) {
    const std::size_t at = bits_ == 12 ? cluster + cluster / 2 : cluster * bits_ / 8;
    // Two bytes cover a FAT12 link as well; the neighbour's half goes back as fats_ holds it.
    const std::size_t width = bits_ == 32 ? 4 : 2;
    for (unsigned copy = 0; copy < fatCount_; ++copy) {
        // With mirroring off the other copies stay as they were, in memory and in the file.
        if (!mirrored_ && copy != activeFat_) continue;
        putLink(fats_[copy], cluster, value);
        writeAt(fatOffset(copy) + at, Bytes(fats_[copy].begin() + static_cast<std::ptrdiff_t>(at),
                                            fats_[copy].begin() + static_cast<std::ptrdiff_t>(at + width)));
    }
}

std::vector<std::uint32_t> FatBytes::chain(std::uint32_t first) const {
    std::vector<std::uint32_t> clusters;
    std::set<std::uint32_t> seen;
    // A free, bad or end mark lies outside the cluster range and ends the walk, and so does a
    // cluster already in `seen`, which keeps a looped chain from running for ever.
    for (std::uint32_t c = first; c >= 2 && c < clusters_ + 2 && seen.insert(c).second; c = link(c)) clusters.push_back(c);
    return clusters;
}

std::uint32_t FatBytes::freeClusters() const {
    std::uint32_t free = 0;
    for (std::uint32_t c = 2; c < clusters_ + 2; ++c)
        if (link(c) == 0) ++free;
    return free;
}

std::set<std::uint32_t> FatBytes::badClusters() const {
    std::set<std::uint32_t> bad;
    for (std::uint32_t c = 2; c < clusters_ + 2; ++c) {
        if (link(c) == badMark()) bad.insert(c);
    }
    return bad;
}

// Each step that isn't to the next number starts a new run: 5, 6, 9 gives 2. An empty chain has
// none.
std::size_t FatBytes::pieces(const std::vector<std::uint32_t>& chain) {
    std::size_t runs = chain.empty() ? 0 : 1;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (chain[i] != chain[i - 1] + 1) ++runs;
    return runs;
}

std::vector<std::uint64_t> FatBytes::entryOffsets(std::uint32_t cluster) const {
    std::vector<std::uint64_t> offsets;
    // Cluster 0 stands for the root. On FAT12 and FAT16 that is a fixed area outside the clusters;
    // on FAT32 it is an ordinary chain from rootCluster_.
    if (cluster == 0 && bits_ != 32) {
        const std::uint64_t root = fatOffset(fatCount_);
        for (std::uint32_t i = 0; i < rootEntries_; ++i) offsets.push_back(root + 32ull * i);
        return offsets;
    }
    for (const std::uint32_t c : chain(cluster == 0 ? rootCluster_ : cluster)) {
        for (std::uint32_t i = 0; i < clusterBytes() / 32; ++i) offsets.push_back(clusterOffset(c) + 32ull * i);
    }
    return offsets;
}

std::optional<FatBytes::Entry> FatBytes::find(const std::string& dosPath) const {
    std::uint32_t folder = 0;
    std::optional<Entry> found;
    // Skips the three characters of "C:\". For the root itself no part is left and the result is
    // empty, which is why folderClusters and freeSlots treat short paths apart.
    std::stringstream parts(dosPath.substr(3));
    for (std::string part; std::getline(parts, part, '\\');) {
        // Forgets the parent folder's entry, which would otherwise pass for a match when this part
        // is missing.
        found.reset();
        for (const std::uint64_t offset : entryOffsets(folder)) {
            const Bytes e = readAt(offset, 32);
            // A zero first byte means that no entry from here on was ever used.
            if (e[0] == 0) break;
            // Passes over deleted entries, long-name pieces and the volume label.
            if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08) != 0) continue;
            const auto trimmed = [](std::string text) { return text.substr(0, text.find_last_not_of(' ') + 1); };
            const std::string base = trimmed(std::string(e.begin(), e.begin() + 8));
            const std::string extension = trimmed(std::string(e.begin() + 8, e.begin() + 11));
            // The match is exact, so `part` must be in the letter case the entry stores.
            if (base + (extension.empty() ? "" : "." + extension) != part) continue;
            // Only FAT32 keeps the high half of the first cluster, at byte 20.
            found = Entry{offset, le16(&e[26]) | (bits_ == 32 ? le16(&e[20]) << 16 : 0), le32(&e[28]), e[11]};
            break;
        }
        if (!found) return std::nullopt;
        folder = found->firstCluster;
    }
    return found;
}

void FatBytes::setSize(const Entry& entry, std::uint32_t size) {
    Bytes bytes(4);
    put32(bytes.data(), size);
    // Only the size field in the file changes: the cluster chain and the caller's `entry` stay as
    // they are.
    writeAt(entry.offset + 28, bytes);
}

std::vector<std::uint32_t> FatBytes::folderClusters(const std::string& dosFolder) const {
    if (dosFolder.size() <= 3) return bits_ == 32 ? chain(rootCluster_) : std::vector<std::uint32_t>{};
    const std::optional<Entry> entry = find(dosFolder);
    return entry ? chain(entry->firstCluster) : std::vector<std::uint32_t>{};
}

std::size_t FatBytes::freeSlots(const std::string& dosFolder) const {
    std::uint32_t first = 0;
    if (dosFolder.size() > 3) {
        const std::optional<Entry> entry = find(dosFolder);
        // Thrown so that a missing folder isn't taken for a full one with 0 free slots.
        if (!entry) throw std::runtime_error("no folder " + dosFolder);
        first = entry->firstCluster;
    }
    std::size_t free = 0;
    for (const std::uint64_t offset : entryOffsets(first)) {
        const std::uint8_t mark = readAt(offset, 1)[0];
        if (mark == 0 || mark == 0xE5) ++free;
    }
    return free;
}

Bytes FatBytes::readAt(std::uint64_t offset, std::size_t count) const { return peek(path_, offset, count); }
void FatBytes::writeAt(std::uint64_t offset, const Bytes& bytes) const { poke(path_, offset, bytes); }

}  // namespace kedro::testing

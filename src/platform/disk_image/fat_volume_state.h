// What one FatVolume object knows, shared by the files that define its calls: the disk, the
// geometry, the FAT, the chains it found sound and the files it made; and the folders a call
// walks through. Only the FAT volume's own .cpp files include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/disk_image/fat_chain.h"
#include "platform/disk_image/fat_table.h"
#include "platform/disk_image/fat_volume.h"
#include "platform/disk_image/little_endian.h"

namespace kedro {

namespace fat_entry {

constexpr std::uint8_t kFolderBit = 0x10, kLabelBit = 0x08, kLongName = 0x0F, kFree = 0xE5;
constexpr std::uint8_t kChangeable = 0x27;  // R H S A
constexpr std::size_t kEntry = 32, kPerSector = DiskChanges::kSector / kEntry;
constexpr std::size_t kMostEntries = 65536;  // a folder DOS can still walk

using kedro::le16;
using kedro::le32;
using kedro::put16;
using kedro::put32;

}  // namespace fat_entry

// Where a folder's entries lie: the fixed FAT12/FAT16 root, or the sectors of a chain.
struct FatFolder {
    std::uint32_t cluster = 0;  // its first cluster; 0 for the fixed root
    Chain chain;                // none for the fixed root
    std::vector<std::uint64_t> sectors;
    std::size_t count = 0;  // slots: the fixed root may end inside its last sector
    std::size_t slots() const { return count; }
    std::uint64_t slotOffset(std::size_t index) const {
        return sectors[index / fat_entry::kPerSector] + (index % fat_entry::kPerSector) * fat_entry::kEntry;
    }
};

// A path followed: the folders from the root down to the one that holds the entry named
// last, and that entry when it is there.
struct FatLocated {
    std::vector<FatFolder> folders;
    bool found = false;
    std::size_t index = 0;  // the entry's slot in folders.back()
    std::uint8_t raw[fat_entry::kEntry] = {};
    FatEntry entry;
};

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

    // The call's reason noted, its error number given.
    int damaged(FatProblem why) {
        problem = why;
        return EUCLEAN;
    }
    int full(FatProblem why) {
        problem = why;
        return ENOSPC;
    }
    // Changes committed or let go since this object made its own (ESTALE then).
    bool stale() const { return changed && disk.empty(); }

    // ---- Folder entries (fat_folder_entries.cpp)
    FatEntry entryOf(const std::uint8_t* raw) const;
    void setCluster(std::uint8_t* raw, std::uint32_t cluster) const;
    int readRaw(std::uint64_t slot, std::uint8_t (&raw)[fat_entry::kEntry]) { return disk.read(slot, raw, fat_entry::kEntry); }
    int folderAt(std::uint32_t cluster, FatFolder& folder);
    // Each entry in use up to the end mark; `visit` gives true to stop.
    int scan(const FatFolder& folder, const std::function<bool(std::size_t, const std::uint8_t*)>& visit);
    // The path down to its entry `depth` (that many folders below the root are opened, the
    // name after them looked up). ENOENT where a folder on the way is missing; `found`
    // false where only the last name is.
    int locate(const DosPath& path, std::size_t depth, FatLocated& at);
    // A free slot in `folder`, the folder grown by a zeroed cluster where it has none
    // (`change` false: only where it would be, nothing held). Nothing is changed where there
    // is no room.
    int freeSlot(FatFolder& folder, std::size_t& index, bool change);
    // The long-name entries just before a short one (by their checksum of it) marked free.
    int dropLongName(const FatFolder& folder, std::size_t index, const std::uint8_t* shortEntry);

    // ---- Chains told sound before they are used (fat_volume_check.cpp)
    int chainOf(std::uint32_t first, Chain& chain);
    // A file's chain walked and held against its size.
    int fileChain(const FatEntry& entry, Chain& chain, bool& has);
    // The chains a call uses, told sound: none shares a cluster with another, none is linked
    // into from elsewhere in the FAT (one pass over it for those not yet known sound).
    int vouchFor(std::vector<Chain> chains);
    static void addFolders(const FatLocated& at, std::vector<Chain>& chains);
    // The path's entry found, with every folder on the way and (`withChain`) its own chain
    // told sound; where `later` is given, those chains go there instead, for the caller to
    // vouch for with others in one pass.
    int entryAt(const DosPath& path, FatLocated& at, bool withChain, Chain* chainOut = nullptr, std::vector<Chain>* later = nullptr);
    // The folder `path` names, and every folder on the way, told sound.
    int folderOf(const DosPath& path, FatLocated& at);
};

}  // namespace kedro

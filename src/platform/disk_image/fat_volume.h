// A FAT12, FAT16 or FAT32 volume inside a disk, read and changed through DiskChanges: the
// new file's data goes straight to clusters every FAT copy marks free, every FAT, folder and
// FSInfo sector is held until the commit. A chain or folder found damaged on the way of a
// call fails it (EUCLEAN, the reason in problem()) before anything is changed.
//
// The calling sequence:
//
// - Make a DiskChanges over the disk's BlockDevice and open() the volume on it: its first
//   sector (its partition's, or 0) and the sectors it may take. A boot sector it cannot use
//   fails the open with its reason. One object serves one set of changes.
//
// - Read as often as wanted: find(), list(), read(), room(), check(). Reads see the changes
//   held so far and change nothing. check() vouches for several paths in one pass over the
//   FAT; the other calls vouch for what they use as they go.
//
// - Change, one call a change: create(), writeAt() (into a file create() made here),
//   rename(), remove(), setAttributes(). A caller that wants each change whole or not at
//   all calls changes.beginChange() first, then changes.keep() where the call gave 0, or
//   changes.takeBack() where it failed. A failure that changed nothing (changedSinceBegin()
//   false: a name taken, a full root) leaves the object as it was; after one that did, the
//   object no longer knows the disk (the chains it found sound, the FAT's free clusters,
//   the files it made) and is let go, the volume opened anew.
//
// - Commit, by the caller: the sectors in changes.held() written under the journal, then
//   changes.clear(). Or let the changes go with changes.clear() alone; the data already
//   written lies in clusters still free.
//
// The states of an object:
//
// - Open: reads and changes as above.
// - Changed: it has held changes; reads see them, more changes may follow.
// - Stale: the changes it made were committed or let go (the DiskChanges is empty again);
//   every call answers ESTALE. An object that changed nothing is not told stale, but the
//   FAT pieces it cached are the disk's before the commit: after a commit every object is
//   let go and the volume opened anew.
//
// Every call gives 0 or an error number; counts and entries come back in out-values, and
// the reason of an EUCLEAN or ENOSPC in problem() (open(): in its own out-value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_image/disk_changes.h"
#include "platform/disk_image/error_numbers.h"
#include "platform/disk_image/fat_geometry.h"
#include "platform/disk_image/fat_problem.h"

namespace kedro {

struct FatEntry {
    std::string name;  // the short name as DOS shows it, UTF-8: "SERVER.EXE"
    std::uint8_t attributes = 0;  // 0x01 R, 0x02 H, 0x04 S, 0x10 folder, 0x20 A
    std::uint32_t firstCluster = 0, size = 0;
    bool isFolder() const { return (attributes & 0x10) != 0; }
};

// Names from the root, already upper case (dosUpperCase), UTF-8; empty: the root.
using DosPath = std::vector<std::string>;

class FatVolume {
public:
    // The FAT volume of `sectors` 512-byte sectors from `firstSector`: 0, or an error number
    // with `problem` (NotFat: no FAT boot sector; SectorSize: sectors other than 512 bytes;
    // PastEnd: the volume's own size runs past `sectors`).
    static int open(DiskChanges& disk, std::uint64_t firstSector, std::uint64_t sectors, std::unique_ptr<FatVolume>& volume,
                    FatProblem& problem);
    ~FatVolume();
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    // Why the last call failed with EUCLEAN (damage) or ENOSPC (RootFull, NoRoom).
    FatProblem problem() const { return problem_; }
    const FatGeometry& geometry() const;
    std::string typeName() const;  // "FAT12" "FAT16" "FAT32"

    // The entry at `path` (the root for an empty one): ENOENT; ENOTDIR where a file stands on
    // the way; EUCLEAN with the damage.
    int find(const DosPath& path, FatEntry& entry);
    int list(const DosPath& folder, std::vector<FatEntry>& entries);  // no ".", "..", volume label or long-name entries
    // Up to `count` bytes of the file from `offset`, `got` of them (0 at or past its end); EISDIR.
    int read(const DosPath& path, std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got);
    // A new empty file; EEXIST; ENOENT (no folder); EINVAL (no short name); ENOSPC with
    // RootFull or NoRoom.
    int create(const DosPath& path);
    // Only into files create() made in this volume object (EPERM else); grows the file, gaps
    // zero; EFBIG past 4 GiB; ENOSPC with NoRoom, the clusters it took given back.
    int writeAt(const DosPath& path, std::uint32_t offset, const void* bytes, std::size_t count);
    // Never replaces (EEXIST); same folder or another one; EINVAL for a folder into itself.
    int rename(const DosPath& from, const DosPath& to);
    int remove(const DosPath& path);                                  // a file (EISDIR for a folder)
    int setAttributes(const DosPath& path, std::uint8_t attributes);  // R H S A bits as given, the folder bit kept
    // Bytes free, and bytes a new file of `length` takes in `folder` (a cluster more where the
    // folder must grow; ENOSPC with RootFull where a FAT12/16 root is full, with NoRoom where
    // the folder is at its most entries).
    int room(const DosPath& folder, std::uint64_t length, std::uint64_t& freeBytes, std::uint64_t& neededBytes);
    // The chains of each path's file (when there) and of every folder on its way, and
    // (`withNeighbours`) of every file and folder in the folder that holds it, all told
    // sound in one pass over the FAT: 0, or EUCLEAN with the problem.
    int check(const std::vector<DosPath>& paths, bool withNeighbours = false);

private:
    struct State;  // the disk, the geometry, the FAT and what this object made or found sound (fat_volume_state.h)
    explicit FatVolume(std::unique_ptr<State> state);
    int fail(int error);  // the state's problem made the call's

    std::unique_ptr<State> state_;
    FatProblem problem_ = FatProblem::None;
};

}  // namespace kedro

// The private copy of a disk image that mtools works on: a sparse file in the staging
// folder, the virtual disk's size, filled through the block-device seam with only what
// the exchange reads (boot sector, FSInfo, every FAT whole, the folders on its paths, the
// clusters of the files it reads or removes). Everything else stays a hole. The image
// itself is written only by a commit, from the list of changes made here.
//
// A hole reads as zeros, and a staging file system that keeps 4 KiB blocks turns the
// never-filled neighbours of a sector mtools writes into zeros too: so a map of the
// sectors filled from the image, not the file's data extents, tells what holds the image's
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/fat_geometry.h"
#include "platform/disk_image/image_change.h"
#include "platform/disk_image/raw_block_device.h"
#include "platform/posix/system_calls.h"

namespace kedro {

class WorkingCopy {
public:
    // `image` stays the caller's; nothing here writes it.
    explicit WorkingCopy(BlockDevice& image, SystemCalls& calls = realSystemCalls());
    ~WorkingCopy();
    WorkingCopy(const WorkingCopy&) = delete;
    WorkingCopy& operator=(const WorkingCopy&) = delete;

    // Makes the working file at `path` (new, for this user alone), the disk's size, all holes.
    int create(const std::string& path);
    const std::string& path() const { return path_; }

    // The FAT volume at `volumeOffset` made readable: its boot sector, FSInfo, every FAT
    // copy whole and the FAT12/FAT16 root folder, or the FAT32 root folder's clusters, are
    // filled; once a volume, later calls do nothing. Fails with EINVAL when the boot sector
    // is not FAT's.
    int fillVolume(std::uint64_t volumeOffset);
    const FatGeometry* geometryAt(std::uint64_t volumeOffset) const;
    // The clusters first..last of that volume filled from the image where not yet.
    int fillClusters(std::uint64_t volumeOffset, std::uint32_t first, std::uint32_t last);

    // Whether the 512-byte sector at `offset` was filled from the image.
    bool isFilled(std::uint64_t offset) const;
    // The bytes the filled sectors hold, in all.
    std::uint64_t filledBytes() const;

    // What a commit writes into the image, in order of offset, adjacent ranges of one kind
    // joined: the filled sectors that now differ from the image (needsOriginal), and whole
    // clusters that every FAT copy marked free before the run and the working copy's active
    // FAT now has in use (no original needed). A sector never filled in a cluster that was in
    // use is never among them. Reads the image to compare; 0, or -1 with lastError() set.
    int changes(std::vector<ImageChange>& into);
    // The working copy's bytes at `offset`, `count` of them (whole sectors): 0 or -1.
    int readBack(std::uint64_t offset, void* buffer, std::size_t count);
    // The image now holds the working copy's bytes in `written`: those sectors count as
    // filled and equal from here on.
    void committed(const std::vector<ImageChange>& written);

    int lastError() const { return lastError_; }

private:
    struct Volume {
        FatGeometry geometry;
        std::vector<bool> freeBefore;  // by cluster: free in every FAT copy of the image
    };
    int fill(std::uint64_t offset, std::uint64_t length);  // sectors not yet filled, from the image
    int writeHere(std::uint64_t offset, const void* buffer, std::size_t count);
    void markFilled(std::uint64_t offset, std::uint64_t end);
    int readFat(const Volume& volume, std::uint32_t copy, std::vector<std::uint8_t>& fat);
    int fillVolumeParts(Volume& volume);
    int fillRootChain(const Volume& volume, const std::vector<std::uint8_t>& fat);
    int changedSectors(std::vector<ImageChange>& into);
    int newlyUsedClusters(const Volume& volume, std::vector<ImageChange>& into);
    int fail(int errorNumber) {
        lastError_ = errorNumber;
        return -1;
    }

    BlockDevice& image_;
    SystemCalls& calls_;
    std::string path_;
    int fd_ = -1;
    std::unique_ptr<RawBlockDevice> file_;  // the working file, once made
    std::map<std::uint64_t, std::uint64_t> filled_;  // start -> end, bytes, sector-aligned, disjoint
    std::map<std::uint64_t, Volume> volumes_;         // by volume offset
    int lastError_ = 0;
};

}  // namespace kedro

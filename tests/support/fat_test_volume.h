// FAT volumes for the tests of the FAT layer: an image file filled with a pattern before
// mkfs.fat (whose free clusters then hold no zeros), a session over it (the device, the
// changes held apart, the volume) with a tiny commit that writes the held sectors, and the
// FAT's entries and folder entries read and edited in the file, to mark clusters bad or
// damage a volume as a faulty program would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_image/disk_changes.h"
#include "platform/disk_image/fat_geometry.h"
#include "platform/disk_image/fat_volume.h"
#include "support/raw_block_device.h"
#include "support/disk_images.h"

namespace kedro::testing {

// Bytes no two files share and no zero run hides in: `seed` tells them apart.
Bytes patternBytes(std::size_t count, unsigned seed);

// An image file of `sectors` filled with a pattern (the first `patterned` bytes; the rest
// left sparse), then mkfs.fat with `arguments` on it. The volume starts at sector 0.
DiskImage makeFatImage(const std::string& path, std::uint64_t sectors, const std::vector<std::string>& arguments,
                       std::uint64_t patterned = ~0ull);
// A tool run as a test runs it (mtools told to skip its geometry check); its status.
int runFatTool(const std::string& name, const std::vector<std::string>& arguments, std::string* output = nullptr);

FatGeometry geometryOf(const std::string& path);
// The FAT entry of `cluster` in copy `copy`, as the image file holds it (FAT32's top bits kept).
std::uint32_t fatEntryIn(const std::string& path, const FatGeometry& g, std::uint32_t cluster, std::uint32_t copy = 0);
// `value` into the entry of `cluster` in every copy.
void setFatEntryIn(const std::string& path, const FatGeometry& g, std::uint32_t cluster, std::uint32_t value);
// The clusters of the chain from `first` (at most the volume's count of them).
std::vector<std::uint32_t> chainIn(const std::string& path, const FatGeometry& g, std::uint32_t first);
// The byte offset of the entry whose 11-byte name is `name` in the folder from `cluster` (0:
// the FAT12/FAT16 root); 0 where there is none.
std::uint64_t entryOffsetIn(const std::string& path, const FatGeometry& g, std::uint32_t cluster, const std::string& name);
std::string bytesIn(const std::string& path, std::uint64_t offset, std::size_t count);
void putBytesIn(const std::string& path, std::uint64_t offset, const std::string& bytes);

// The image open as the program opens it: the device, the changes kept apart, the volume.
class FatSession {
public:
    explicit FatSession(const DiskImage& image);
    ~FatSession();
    FatSession(const FatSession&) = delete;
    FatSession& operator=(const FatSession&) = delete;

    FatVolume& volume() { return *volume_; }
    DiskChanges& changes() { return *changes_; }
    int openError() const { return openError_; }
    FatProblem openProblem() const { return openProblem_; }
    // Every held sector written where it belongs; the changes let go.
    void commit();

private:
    int fd_ = -1;
    std::unique_ptr<RawBlockDevice> device_;
    std::unique_ptr<DiskChanges> changes_;
    std::unique_ptr<FatVolume> volume_;
    int openError_ = 0;
    FatProblem openProblem_ = FatProblem::None;
};

}  // namespace kedro::testing

// Disk images made for the tests with the tools of the field: mkfs.fat for the volumes,
// sfdisk for the partition table, mtools to put files in and take them out, fsck.fat to
// tell that a volume is consistent.
#pragma once

#include "support/mtools_runner.h"

#include <optional>
#include <string>
#include <vector>

#include "sample_maker/sample_maker.h"

namespace kedro::testing {

// An mtools runner as a run confines it: its home a folder of its own with empty settings,
// for tests that run mtools themselves.
class ConfinedMtools : public MtoolsRunner {
public:
    ConfinedMtools();
    ~ConfinedMtools() override;
    ConfinedMtools(const ConfinedMtools&) = delete;
    ConfinedMtools& operator=(const ConfinedMtools&) = delete;

private:
    std::string home_;
};


using samples::Bytes;

struct Volume {
    char letter;
    unsigned long long firstSector, sectors;
    std::string fatType;
    unsigned long long offset() const { return firstSector * 512; }
};

struct DiskImage {
    std::string path;
    std::vector<Volume> volumes;  // by drive letter, each once
    std::string kind;             // "" for raw, "fixed VHD"
};

// A 1.44 MB floppy (FAT12, no partition table): drive A:, also C:.
DiskImage makeFloppy(const std::string& path);
// A hard disk: a primary FAT16 (C:), an extended partition with a logical FAT32 (D:), and
// a second primary FAT16 (E:).
DiskImage makeHardDisk(const std::string& path);
// A hard disk whose partitions DOS cannot read stand before the FAT ones: a Linux
// partition (type 0x83, never formatted) first, then a primary FAT16 (C:), an extended
// partition with an unformatted Linux logical and then a logical FAT16 (D:), and a last
// primary FAT16 (E:).
DiskImage makeHardDiskBehindOtherPartitions(const std::string& path);
// A hard disk of `megabytes` laid out by an sfdisk script (`layout`), then each of
// `formats` made on its sectors: "FAT12", "FAT16", "FAT32" or "ext4". The volumes listed
// are those given in `volumes`, as the test expects DOS to letter them.
struct Format {
    unsigned long long firstSector, sectors;
    std::string as;
};
DiskImage makeDisk(const std::string& path, unsigned megabytes, const std::string& layout, const std::vector<Format>& formats,
                   std::vector<Volume> volumes = {});
// A hard disk of `diskMiB` whose one primary partition, from sector 2048, holds a FAT
// volume of `volumeMiB` ("16": type 0x06, "32": type 0x0C) with mkfs.fat's own cluster
// size, as users' disks have it. The file is sparse.
DiskImage makeDiskWithOneVolume(const std::string& path, const std::string& bits, unsigned diskMiB, unsigned volumeMiB);
// A 16 MiB hard disk as DOS addresses it, 64 cylinders of 16 heads and 32 sectors a track,
// whose one primary partition, from sector 2048 to the end, is a FAT16 volume (C:).
struct DiskGeometry {
    unsigned cylinders, heads, sectorsPerTrack;
};
inline constexpr DiskGeometry kSmallHardDiskGeometry{64, 16, 32};
DiskImage makeSmallHardDisk(const std::string& path);
// `disk` with a fixed VHD footer after it; the footer is returned too.
DiskImage makeFixedVhd(const DiskImage& disk, const std::string& path, Bytes* footer = nullptr);

// A file inside a volume; its folders are made as needed.
void putFile(const DiskImage& image, const Volume& volume, const std::string& dosPath, const Bytes& bytes);
std::optional<Bytes> fileIn(const DiskImage& image, const Volume& volume, const std::string& dosPath);
// The names in a folder of a volume, upper case, folders with a slash.
std::vector<std::string> namesIn(const DiskImage& image, const Volume& volume, const std::string& dosFolder);
// FAT's attributes set as mattrib takes them ("+s", "-a", ...), and as it shows them:
// four letters of "ASHR", a space where one is not set.
void setAttributes(const DiskImage& image, const Volume& volume, const std::string& dosPath,
                   const std::vector<std::string>& settings);
std::string attributesOf(const DiskImage& image, const Volume& volume, const std::string& dosPath);
// fsck.fat -n finds nothing to mend.
bool volumeIsClean(const DiskImage& image, const Volume& volume);

Bytes readBytes(const std::string& path);
bool toolsForImagesInstalled();
bool mkfsExt4Installed();

}  // namespace kedro::testing

// What the tests of the FAT volume share: a lived-in volume filled by mtools (files before,
// between and after the server file, one in pieces, long names beside it), a small volume
// to damage, and the judges (fsck.fat -n, mtools reading a file back).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/fat_test_volume.h"
#include "support/process.h"

namespace kedro::testing {

constexpr std::uint8_t kReadOnly = 0x01, kHidden = 0x02, kSystem = 0x04, kArchive = 0x20;

// One volume of the table: how mkfs.fat makes it and what else it holds.
struct VolumeLayout {
    const char* name;
    std::uint64_t sectors;
    std::vector<std::string> mkfs;
    const char* type;
    std::uint32_t clusters = 0;        // exactly this many where the type's edge is tested
    std::uint64_t patterned = ~0ull;   // the pattern over the first bytes only: a large sparse file
    std::uint16_t totalSectors = 0;    // the boot sector's count cut to this after mkfs.fat
    bool badClusters = false;          // clusters marked bad where the new file would go
    bool dirty = false;                // FAT[1]'s clean bits cleared
    bool mirroringOff = false;         // FAT32 keeping copy 1 alone
    bool fullFolder = false;           // the new file's folder has no free entry: it must grow
    std::size_t serverBytes = 60000, newBytes = 70001, bigBytes = 0;
    bool topBits = false;  // FAT32's reserved top bits set in the removed file's chain and free entries
};

std::ostream& operator<<(std::ostream& out, const VolumeLayout& layout);

std::string text(const Bytes& bytes);
// Whether mtools reads the file at `dosPath` back with just these bytes.
bool sameFile(const DiskImage& image, const std::string& dosPath, const Bytes& expected);
// fsck.fat finds nothing to mend; on a volume marked dirty, nothing but that mark.
bool fsckClean(const DiskImage& image, bool dirty, std::string& output);

// A lived-in volume: files before, between and after the server file, a fragmented one,
// long names beside it, perhaps a large one; `files` names each with its bytes.
void fillVolume(const DiskImage& image, const VolumeLayout& layout, std::map<std::string, Bytes>& files, const TempFolder& temp);

// A small lived-in volume to damage: the server file of six clusters in a folder with a
// folder below it, another file beside, free clusters holding a pattern.
DiskImage makeSmallVolume(const TempFolder& temp, unsigned bits);

}  // namespace kedro::testing

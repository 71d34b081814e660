// A disk image whose one FAT volume looks used for years: the image file filled with a byte
// pattern before mkfs.fat (which leaves the data area as it finds it, so free clusters hold
// the pattern), files written and deleted around C:\VXSERVER\SERVER.EXE so that it lies in
// pieces between other files, gaps left where the new file will go, long names beside it,
// a file over 1 MiB, and whatever oddity a recipe asks for. Then a snapshot of everything a
// run must leave as it was, and the judge that compares the volume after a run with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "sample_maker/sample_maker.h"
#include "support/disk_images.h"
#include "support/fat_bytes.h"
#include "support/process.h"

namespace kedro::testing {

// ---- What a lived-in volume is made of.

struct VolumeRecipe {
    const char* name;
    unsigned fatBits = 16;
    bool partitioned = true;  // one primary partition from sector 2048 (sfdisk); else the volume is the image
    unsigned floppyKiB = 0;   // 360 or 1440: mkfs.fat's floppy of that size, the image whole
    unsigned sectorsPerCluster = 1;
    std::uint32_t sectors = 8192;  // the volume's, before any trimming
    std::uint32_t clusters = 0;    // the exact count the volume is cut down to (the type edges); 0: as made
    unsigned rootEntries = 0;      // mkfs.fat -r; 0: its own
    bool mirroringOff = false;     // FAT32: only FAT 0 kept up to date
    bool dirty = false;            // the boot sector's and FAT[1]'s dirty bits set
    bool badClusters = false;      // clusters in the free area marked bad by mkfs.fat -l
    bool nearlyFull = false;       // left free: just the clusters the new file takes
    bool folderMustGrow = false;   // every slot of C:\VXSERVER taken
    bool rootIsFull = false;       // the server file and loader in the root, its every slot taken
    std::size_t serverTail = 0;    // the server's tail; 0: over seven clusters
    // Today's image line takes the FAT type from blkid, which misnames the upper edges.
    bool lineNeedsFatLayer = false;
};

// A test over a table of recipes is named by the row.
void PrintTo(const VolumeRecipe& recipe, std::ostream* out);

// The text of mkfs.fat's FAT type, as the run's image line shows it.
std::string fatTypeName(unsigned bits);

// Every file's bytes by path in the volume, "VXSERVER/SERVER.EXE", long names as they are.
using VolumeFiles = std::map<std::string, Bytes>;

struct VolumeState {
    VolumeFiles files;                              // every file's bytes (mcopy -s)
    std::map<std::string, std::string> entries;     // mdir -/ -a's entry lines, by folder and short name
    std::map<std::string, std::string> attributes;  // mattrib -/ by path
    std::vector<std::string> namesInFolder;       // the short names of the files in the server's folder, hidden ones too
    std::set<std::uint32_t> badClusters;
    std::vector<std::uint8_t> bootSector;                 // with the dirty bit
    std::uint32_t reservedLinks[2] = {0, 0};              // FAT[0] and FAT[1] (the media byte, FAT[1]'s dirty bits)
    std::vector<std::vector<std::uint8_t>> inactiveFats;  // the copies mirroring off leaves alone
};

struct LivedInVolume {
    TempFolder folder;
    VolumeRecipe recipe;
    DiskImage image;  // folder/disk.img
    Volume volume;    // C:
    samples::LoaderSample loader;
    samples::ServerSample server;
    Bytes loaderBytes, serverBytes, newServer;
    std::string loaderPath, serverPath, backupPath;  // in the image
    VolumeState before;
    Bytes pristine;  // the whole image file

    explicit LivedInVolume(const VolumeRecipe& recipe);
    FatBytes fat() const { return FatBytes(image.path, volume.offset()); }
    VolumeState state() const;
    // The line a run shows for the image, "  Disk image: disk.img (drive C: FAT16 at sector 2048)\n".
    std::string imageLine() const;
};

// The judge of a volume after a run. Each returns what is wrong, or "" when nothing is.
// fsck.fat -n finds nothing (on a dirty volume: nothing but the dirty bit; with mirroring off
// the active FAT is the one checked).
std::string fsckProblems(const LivedInVolume& volume);
// The exchange took place: SERVER.EXE is the new server, SERVER.OLD the old one, both with the
// old one's attributes and SERVER.OLD with its entry's size and dates, no SERVER$$.SWP, and
// every other file, entry, attribute, bad cluster, the boot sector, FAT[0], FAT[1] and any
// inactive FAT as before.
std::string exchangeProblems(const LivedInVolume& volume);

}  // namespace kedro::testing

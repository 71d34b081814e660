// What file system a volume holds, told from its first sectors alone: FAT, ext2/3/4, NTFS,
// exFAT and Linux swap, named as blkid names them, which is what users of Linux know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kedro {

// Bytes of a volume's start that tell its file system (swap keeps its mark near 4 KiB).
constexpr std::size_t kFileSystemProbeBytes = 4096;

struct FileSystemKind {
    std::string name;              // "vfat", "ext4", "ntfs" ...; empty when none is found
    std::string fatType;           // "FAT12", "FAT16" or "FAT32"; empty when not FAT
    std::uint64_t fatSectors = 0;  // a FAT volume's own size, in sectors of 512 bytes
};

// Whether `boot` (512 bytes) is a FAT boot sector DOS would mount: a jump (EB xx 90 or
// E9 xx xx), a BPB that fatGeometryOf() reads, one or two FATs and a media byte of F0 or
// F8-FF. An MBR's boot code does not carry all of these.
bool isFatBootSector(const std::uint8_t* boot);

// The file system whose volume begins with `first` (kFileSystemProbeBytes bytes; what lies
// past the volume's end reads as zeros).
FileSystemKind fileSystemOf(const std::uint8_t* first);

}  // namespace kedro

// The journal beside a disk image: what an exchange found in every place it writes, and a
// checksum of what it writes there, so that a run that finds it can tell how far the
// exchange got by what the image now holds (no emulator reads this journal, so another
// program may have written the image since).
//
// The file, all numbers little-endian:
//   header:  "KEDROJNL", version 2 (u32), virtual disk size (u64), the image file's length
//            when the exchange began (u64), the format's own identity (u32 length, bytes),
//            the FAT volumes written (u32 count; each its first sector u64 and serial u32),
//            checksum of the header so far (u32)
//   records: kind (u8), offset (u64), count (u64), payload, checksum of all of it (u32)
//     Sectors   count disk sectors from offset: each one's new checksum (u32), then each
//               one's original bytes (512), for sectors that were in use
//     Fresh     count disk sectors from offset, with no original (they lay in free
//               clusters): each one's new checksum
//     FileBytes count bytes of the image file itself from offset (a format's block table):
//               the original bytes, then the checksum of the new ones (u32)
//     FileEnd   count bytes that stood at offset of the file when the exchange began (a
//               VHD's footer), put there again when the file is cut back to its old length
//   trailer: "KEDROEND", checksum of every byte before it (u32)
// A journal cut off or damaged still yields the records before the first that fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kedro {

// CRC-32 (the polynomial of zip and Ethernet), continued from `crc`.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);

constexpr std::uint64_t kJournalSector = 512;

struct JournalVolume {
    std::uint64_t firstSector = 0;
    std::uint32_t serial = 0;
    bool operator==(const JournalVolume&) const = default;
};

// What the journal's image is: the size of its disk, the format's own identity (a VHD's or
// VDI's UUID; empty for raw), and the serials of the FAT volumes the exchange wrote. Its
// contents are judged by the records.
struct JournalImage {
    std::uint64_t diskSize = 0;
    std::uint64_t fileLength = 0;  // the image file's, when the exchange began
    std::string formatIdentity;
    std::vector<JournalVolume> volumes;
    bool operator==(const JournalImage&) const = default;
};

// A run of disk sectors the exchange writes. `originals` holds 512 bytes a sector where they
// were in use; it is empty for sectors that lay in free clusters.
struct SectorRecord {
    std::uint64_t offset = 0;
    std::vector<std::uint32_t> newChecksums;
    std::string originals;
    std::uint64_t end() const { return offset + newChecksums.size() * kJournalSector; }
};

// Bytes of the image file itself: what stood there, and the new bytes' checksum.
struct FileRecord {
    std::uint64_t offset = 0;
    std::string original;
    std::uint32_t newChecksum = 0;
};

struct Journal {
    JournalImage image;
    std::vector<SectorRecord> sectors;
    std::vector<FileRecord> fileBytes;
    std::vector<FileRecord> fileEnd;  // their checksums unused
};

std::string encodeJournal(const Journal& journal);

// What a journal's places hold now, as a recovery judges them.
enum class JournalVerdict { Finished, NothingWritten, HalfWritten, Foreign };

enum class JournalReading {
    Whole,     // every record and the trailer
    Damaged,   // the header holds, but the file is cut off or a checksum fails: `journal`
               // holds the records before the first that fails
    NotOurs,   // not a journal of this program at all (no magic, or another version)
};
// The journal the bytes hold, as far as they can be read.
JournalReading decodeJournal(std::string_view bytes, Journal& journal);

// Whether the bytes begin as a journal of this program does: its magic.
bool hasJournalMagic(std::string_view bytes);

// The longest journal a disk of `diskSize` bytes can have, with room for its file's tables.
std::uint64_t longestJournalFor(std::uint64_t diskSize);

}  // namespace kedro

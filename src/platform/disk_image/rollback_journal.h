// The rollback journal beside a disk image: the original bytes of every range that an
// exchange is about to write, so that a run stopped in the middle can put the image back.
// It lies at the image's resolved path with "-journal" added, so every name of the image
// finds it (an image with a second hard link is refused for that reason).
//
// The file, all numbers little-endian:
//   header (48 bytes): "KEDROJNL", version (u32), record count (u32), device (u64),
//                      inode (u64), virtual disk size (u64), checksum of the whole file (u32),
//                      checksum of the header's first 44 bytes (u32)
//   each record:       offset (u64), length (u64), checksum of its offset, length and
//                      bytes (u32), then its bytes
// The whole file's checksum covers every byte but the two checksums: a journal cut off
// while it was written, or made void by a header of zeros, fails it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/posix/system_calls.h"

namespace kedro {

// The image a journal belongs to: its file's device and inode, and the size of the disk it
// holds (formats grow on their first write, so not the file's length).
struct ImageIdentity {
    std::uint64_t device = 0, inode = 0, diskSize = 0;
    bool operator==(const ImageIdentity&) const = default;
};

struct JournalRecord {
    std::uint64_t offset = 0;
    std::string original;  // the bytes the image held there, whole sectors
};

struct Journal {
    ImageIdentity image;
    std::vector<JournalRecord> records;
};

constexpr std::size_t kJournalHeaderSize = 48;

// CRC-32 (the polynomial of zip and Ethernet), continued from `crc`.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc = 0);
// The whole journal's checksum, of all its bytes (a header's at least) but the two checksums.
std::uint32_t wholeChecksum(std::string_view bytes);

std::string encodeJournal(const Journal& journal);
// The journal those bytes hold; none when any checksum fails or the bytes end early or run on.
std::optional<Journal> decodeJournal(std::string_view bytes);

// The journal's path beside the image at its resolved path.
std::string journalPathOf(const std::string& resolvedImagePath);

// Each gives 0, or errno's number. The journal's folder is flushed after it is made or
// removed, so that its name is as durable as its bytes.
int writeJournalFile(SystemCalls& calls, const std::string& path, const std::string& bytes);
int removeJournalFile(SystemCalls& calls, const std::string& path);
// The header overwritten with zeros and flushed: the journal fails its checksum from then on.
// Where that fails, the journal's own `header`, when given, is written back, so that the
// journal stays whole.
int voidJournalFile(SystemCalls& calls, const std::string& path, std::string_view header = {});
int flushFolderOf(SystemCalls& calls, const std::string& path);
// The longest journal of a disk of `diskSize` bytes: every sector of it, a record each.
std::uint64_t longestJournalFor(std::uint64_t diskSize);
// The journal's bytes into `bytes`; ENOENT when there is none, EFBIG when it is longer than
// `limit`. A symbolic link is not followed.
int readJournalFile(SystemCalls& calls, const std::string& path, std::uint64_t limit, std::string& bytes);
bool journalPresent(SystemCalls& calls, const std::string& path);

// Every record's original bytes written back through the device, then the device flushed.
int putBack(BlockDevice& device, const Journal& journal);

}  // namespace kedro

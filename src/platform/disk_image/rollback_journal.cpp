/*
 * Serialises a set of saved disk ranges into one checksummed byte string, parses it back, and
 * handles the file that carries it. A journal goes through encodeJournal and writeJournalFile
 * before the image is changed; after an interruption readJournalFile, decodeJournal and putBack
 * run in that order. The functions share no state apart from a constant CRC table, and file access
 * goes through the SystemCalls passed in. Failures come back as errno numbers, so each one is
 * captured before a later call can overwrite errno.
 */
#include "platform/disk_image/rollback_journal.h"

#include <array>
#include <cerrno>

namespace kedro {

namespace {

constexpr std::string_view kMagic = "KEDROJNL";
constexpr std::uint32_t kVersion = 1;
// Offset (8), length (8) and checksum (4); the record's own bytes follow.
constexpr std::size_t kRecordHeadSize = 20;
// Magic 8, version 4, count 4, then three 8-byte numbers: 8 + 4 + 4 + 24 = 40. The header's own
// checksum follows at 44.
constexpr std::size_t kWholeChecksumAt = 40;

std::array<std::uint32_t, 256> crcTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        // One step of the bit-reversed polynomial: the low bit leaves first, so the table suits
        // crc32, which shifts right.
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

void putNumber(std::string& out, std::uint64_t value, int bytes) {
    // Lowest byte first: 0x0201 in 4 bytes becomes 01 02 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The caller must have checked that `count` bytes lie at `at`; nothing is checked here.
std::uint64_t numberAt(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        // Without the unsigned cast, a byte of 0x80 or more would be sign-extended and spoil the
        // higher bits.
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// The 16 bytes that a record's checksum covers ahead of its data; decodeJournal takes the same 16
// straight from the file.
std::string recordHead(const JournalRecord& record) {
    std::string head;
    putNumber(head, record.offset, 8);
    putNumber(head, record.original.size(), 8);
    return head;
}

// Whole writes at increasing offsets, a short write continued.
int writeAll(SystemCalls& calls, int fd, std::string_view bytes, off_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = calls.pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // A write that makes no progress would otherwise loop forever.
        if (n == 0) return ENOSPC;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// The folder holding `path`: everything before its last slash.
std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // "/a/disk.img" gives "/a", while "/disk.img" gives "/" rather than an empty name.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// `result`, or the close's failure where `result` is none; the descriptor goes either way.
int closed(SystemCalls& calls, int fd, int result) {
    const int closing = calls.close(fd) == 0 ? 0 : errno;
    return result != 0 ? result : closing;
}

}  // namespace

// Every byte of the journal but its two checksums.
std::uint32_t wholeChecksum(std::string_view bytes) {
    // Two chained pieces, bytes 0 to 39 and 48 to the end, so the checksums can be filled in
    // without changing the result. Fewer than 48 bytes would make substr throw.
    return crc32(bytes.substr(kJournalHeaderSize), crc32(bytes.substr(0, kWholeChecksumAt)));
}

std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
    static const std::array<std::uint32_t, 256> table = crcTable();
    // Undoes the final inversion of the previous call, so crc32(b, crc32(a)) equals the checksum
    // of a followed by b. Empty input returns `crc` unchanged; "123456789" from 0 gives
    // 0xCBF43926.
    crc = ~crc;
    for (const char byte : bytes) crc = table[(crc ^ static_cast<unsigned char>(byte)) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string encodeJournal(const Journal& journal) {
    std::string bytes(kMagic);
    putNumber(bytes, kVersion, 4);
    putNumber(bytes, journal.records.size(), 4);
    putNumber(bytes, journal.image.device, 8);
    putNumber(bytes, journal.image.inode, 8);
    putNumber(bytes, journal.image.diskSize, 8);
    bytes.append(8, '\0');  // the two checksums, filled in below
    for (const JournalRecord& record : journal.records) {
        const std::string head = recordHead(record);
        bytes += head;
        putNumber(bytes, crc32(record.original, crc32(head)), 4);
        bytes += record.original;
    }
    std::string checksums;
    putNumber(checksums, wholeChecksum(bytes), 4);
    bytes.replace(kWholeChecksumAt, 4, checksums);
    // Comes after the whole checksum is in place, because the header's checksum covers bytes 0 to
    // 43 and so includes it. The string now holds both numbers, 8 bytes, and replaces both fields.
    putNumber(checksums, crc32(std::string_view(bytes).substr(0, kWholeChecksumAt + 4)), 4);
    bytes.replace(kWholeChecksumAt, 8, checksums);
    return bytes;
}

std::optional<Journal> decodeJournal(std::string_view bytes) {
    // The size check comes first: every fixed header offset read below relies on it.
    if (bytes.size() < kJournalHeaderSize || bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
    if (numberAt(bytes, 8, 4) != kVersion || numberAt(bytes, 44, 4) != crc32(bytes.substr(0, 44))) return std::nullopt;
    if (numberAt(bytes, kWholeChecksumAt, 4) != wholeChecksum(bytes)) return std::nullopt;
    Journal journal;
    journal.image = {numberAt(bytes, 16, 8), numberAt(bytes, 24, 8), numberAt(bytes, 32, 8)};
    const std::uint64_t count = numberAt(bytes, 12, 4);
    std::size_t at = kJournalHeaderSize;
    for (std::uint64_t n = 0; n < count; ++n) {
        // `at` never passes the end, so this subtraction cannot wrap. A record count that is too
        // high ends here.
        if (bytes.size() - at < kRecordHeadSize) return std::nullopt;
        const std::uint64_t length = numberAt(bytes, at + 8, 8);
        // Compared with what is left rather than by adding to `at`, which a huge length could
        // overflow.
        if (length > bytes.size() - at - kRecordHeadSize) return std::nullopt;
        const std::string_view original = bytes.substr(at + kRecordHeadSize, static_cast<std::size_t>(length));
        if (numberAt(bytes, at + 16, 4) != crc32(original, crc32(bytes.substr(at, 16)))) return std::nullopt;
        journal.records.push_back({numberAt(bytes, at, 8), std::string(original)});
        at += kRecordHeadSize + static_cast<std::size_t>(length);
    }
    if (at != bytes.size()) return std::nullopt;
    return journal;
}

std::string journalPathOf(const std::string& resolvedImagePath) { return resolvedImagePath + "-journal"; }

int flushFolderOf(SystemCalls& calls, const std::string& path) {
    const int fd = calls.open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    // The argument is evaluated before closed() runs, so the fsync's errno is kept from the close.
    return closed(calls, fd, calls.fsync(fd) == 0 ? 0 : errno);
}

int writeJournalFile(SystemCalls& calls, const std::string& path, const std::string& bytes) {
    // Made new, never through a link: a name that is there already is not ours to write.
    const int fd = calls.open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Returns without the unlink below: a file that was already there must survive.
    if (fd < 0) return errno;
    int result = writeAll(calls, fd, bytes, 0);
    if (result == 0 && calls.fsync(fd) != 0) result = errno;
    result = closed(calls, fd, result);
    if (result == 0) result = flushFolderOf(calls, path);
    // A journal that is not whole and durable goes; were it left, it would fail its checksum.
    if (result != 0) calls.unlink(path.c_str());
    return result;
}

int removeJournalFile(SystemCalls& calls, const std::string& path) {
    // After a failed flush the name is gone from the folder, but its removal may not outlast a
    // power loss.
    if (calls.unlink(path.c_str()) != 0) return errno;
    return flushFolderOf(calls, path);
}

int voidJournalFile(SystemCalls& calls, const std::string& path, std::string_view header) {
    const int fd = calls.open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    // Only the header is zeroed; the records stay, but decodeJournal stops at the missing magic.
    int result = writeAll(calls, fd, std::string(kJournalHeaderSize, '\0'), 0);
    if (result == 0 && calls.fsync(fd) != 0) result = errno;
    // Not surely void: it is made whole again, as the failure's message will say.
    if (result != 0 && !header.empty()) writeAll(calls, fd, header, 0);
    // Once flushed, the zeros are there, whatever the close says.
    calls.close(fd);
    return result;
}

std::uint64_t longestJournalFor(std::uint64_t diskSize) {
    // With 512-byte sectors, a disk of 1 MiB gives 48 + 1048576 + 2048 * 20 = 1089584 bytes.
    return kJournalHeaderSize + diskSize + diskSize / BlockDevice::kSectorSize * kRecordHeadSize;
}

int readJournalFile(SystemCalls& calls, const std::string& path, std::uint64_t limit, std::string& bytes) {
    const int fd = calls.open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return errno;
    struct stat info {};
    if (calls.fstat(fd, &info) != 0) return closed(calls, fd, errno);
    if (!S_ISREG(info.st_mode)) return closed(calls, fd, EINVAL);
    // Checked before the buffer is sized, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(info.st_size) > limit) return closed(calls, fd, EFBIG);
    bytes.assign(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    int result = 0;
    while (done < bytes.size()) {
        const ssize_t n = calls.pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = errno;
            break;
        }
        if (n == 0) break;  // shorter than it was: what is there is judged by its checksum
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return closed(calls, fd, result);
}

bool journalPresent(SystemCalls& calls, const std::string& path) {
    // A name that cannot be looked at may be a journal: it is taken for one.
    struct stat info {};
    // lstat does not follow links, so a dangling link at the name counts as present too.
    return calls.lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

// Stops at the first failure, which can leave the image partly restored. Records hold absolute
// offsets and full contents, so running the whole journal again is harmless.
int putBack(BlockDevice& device, const Journal& journal) {
    for (const JournalRecord& record : journal.records) {
        if (device.write(record.offset, record.original.data(), record.original.size()) != 0) return device.lastError();
    }
    return device.flush() == 0 ? 0 : device.lastError();
}

}  // namespace kedro

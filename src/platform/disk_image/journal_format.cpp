/*
 * Turns a Journal into the bytes kept on disk and back, and computes the CRC-32 that both ways
 * rest on. The encoder writes magic and version, then a header, records and a trailer, with a
 * checksum closing the header, each record and the whole. The decoder walks the same layout
 * through a Reader, so the writing helpers and their reading counterparts must change together. A
 * record enters the Journal only once its checksum holds, so a Damaged result can still carry the
 * good records before the break.
 */
#include "platform/disk_image/journal_format.h"

#include <array>

namespace kedro {

namespace {

constexpr std::string_view kMagic = "KEDROJNL";
constexpr std::string_view kTrailer = "KEDROEND";
constexpr std::uint32_t kVersion = 2;
// The journals of kedro 1.10 and before: their records hold originals only.
constexpr std::uint32_t kFirstVersion = 1;
// Magic 8, version 4, count 4, then four numbers of 8 bytes each: 8 + 4 + 4 + 32 = 48, as
// decodeFirstVersion reads them.
constexpr std::size_t kFirstHeaderSize = 48;

// Stored as a record's first byte, so a changed value makes journals already written unreadable.
// The count that follows means sectors for the first two kinds and bytes for the file kinds.
enum RecordKind : std::uint8_t { kSectors = 1, kFresh = 2, kFileBytes = 3, kFileEnd = 4 };

// Eight tables, so that eight bytes are taken at a time (slicing by eight): the same CRC as
// a byte at a time, which the journal and the read back compute over every sector written.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;

// tables[k][n] is what byte n adds to the CRC when k more bytes follow it in the block. Table 0
// takes n through eight bit steps: 0x80 shifts down to 1 in seven, and the eighth gives
// 0xEDB88320.
CrcTables crcTables() {
    CrcTables tables{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    // Table 0 must be complete first, because any of its entries may be looked up here; each
    // further table then builds on the one before it.
    for (std::uint32_t n = 0; n < 256; ++n) {
        for (std::size_t k = 1; k < 8; ++k) tables[k][n] = (tables[k - 1][n] >> 8) ^ tables[0][tables[k - 1][n] & 0xFF];
    }
    return tables;
}

// Low byte first whatever the host's byte order: 0x0102 in 4 bytes becomes 02 01 00 00. Bits above
// the given width are dropped, so the value has to fit.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reads numbers and byte strings from the front of the journal; once a read runs past the
// end, every later one fails too.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool number(int count, std::uint64_t& value) {
        if (!take(static_cast<std::size_t>(count))) return false;
        value = 0;
        // take has already moved at_ past the number, so its bytes lie just behind; going from the
        // last to the first undoes the order put wrote.
        for (int i = count - 1; i >= 0; --i) {
            value = (value << 8) | static_cast<unsigned char>(bytes_[at_ - static_cast<std::size_t>(count) + static_cast<std::size_t>(i)]);
        }
        return true;
    }
    bool text(std::uint64_t count, std::string_view& value) {
        // Compared as 64 bits before the cast, so a huge count cannot shrink to a small
        // std::size_t. The view points into the journal's own bytes, which is why callers copy
        // what they keep.
        if (count > bytes_.size() - at_ || !take(static_cast<std::size_t>(count))) return false;
        value = bytes_.substr(at_ - static_cast<std::size_t>(count), static_cast<std::size_t>(count));
        return true;
    }
    std::size_t at() const { return at_; }
    std::size_t left() const { return bytes_.size() - at_; }
    std::string_view before() const { return bytes_.substr(0, at_); }
    std::string_view since(std::size_t start) const { return bytes_.substr(start, at_ - start); }

private:
    bool take(std::size_t count) {
        // at_ never passes the end, so this subtraction cannot wrap, as at_ + count could with a
        // damaged count. A refused take moves nothing.
        if (count > bytes_.size() - at_) return false;
        at_ += count;
        return true;
    }
    std::string_view bytes_;
    std::size_t at_ = 0;
};

bool readHeader(Reader& in, JournalImage& image) {
    std::uint64_t size = 0, length = 0, identityLength = 0, volumes = 0, checksum = 0;
    std::string_view identity;
    if (!in.number(8, size) || !in.number(8, length) || !in.number(4, identityLength) ||
        !in.text(identityLength, identity) || !in.number(4, volumes)) {
        return false;
    }
    image = {size, length, std::string(identity), {}};
    // The volume count is not yet checked here; a damaged one ends at the first read that finds no
    // bytes left. The image is filled before its checksum is judged, so it counts only when true
    // is returned.
    for (std::uint64_t n = 0; n < volumes; ++n) {
        std::uint64_t first = 0, serial = 0;
        if (!in.number(8, first) || !in.number(4, serial)) return false;
        image.volumes.push_back({first, static_cast<std::uint32_t>(serial)});
    }
    // Taken before the checksum is read, or the checksum would cover itself. Magic and version lie
    // outside, as this Reader starts after them.
    const std::string_view covered = in.before();
    return in.number(4, checksum) && checksum == crc32(covered);
}

// One record into the journal: false where it is cut off or fails its checksum.
bool readRecord(Reader& in, Journal& journal) {
    const std::size_t start = in.at();
    std::uint64_t kind = 0, offset = 0, count = 0, checksum = 0;
    if (!in.number(1, kind) || !in.number(8, offset) || !in.number(8, count)) return false;
    // No count can be larger than what is left of the journal: it is judged before it is
    // taken, so that a damaged count makes no huge allocation.
    if (count > in.left()) return false;
    SectorRecord sectors{offset, {}, {}};
    FileRecord file{offset, {}, 0};
    std::string_view original;
    switch (kind) {
        case kSectors:
        case kFresh:
            for (std::uint64_t n = 0; n < count; ++n) {
                std::uint64_t sum = 0;
                if (!in.number(4, sum)) return false;
                sectors.newChecksums.push_back(static_cast<std::uint32_t>(sum));
            }
            // A fresh record carries no original bytes, so its originals stay empty, and that
            // emptiness is what makes putSectorRecord write it as fresh again.
            if (kind == kSectors) {
                if (!in.text(count * kJournalSector, original)) return false;
                sectors.originals = std::string(original);
            }
            break;
        case kFileBytes:
        case kFileEnd: {
            std::uint64_t sum = 0;
            // Only kFileBytes has a new checksum after its bytes; for kFileEnd the sum stays 0.
            if (!in.text(count, original) || (kind == kFileBytes && !in.number(4, sum))) return false;
            file.original = std::string(original);
            file.newChecksum = static_cast<std::uint32_t>(sum);
            break;
        }
        default: return false;
    }
    const std::string_view covered = in.since(start);
    if (!in.number(4, checksum) || checksum != crc32(covered)) return false;
    if (kind == kSectors || kind == kFresh) journal.sectors.push_back(std::move(sectors));
    if (kind == kFileBytes) journal.fileBytes.push_back(std::move(file));
    if (kind == kFileEnd) journal.fileEnd.push_back(std::move(file));
    return true;
}

// A journal of the first version: originals only, and the image by device and inode, which
// are no longer judged. Its sectors carry no new checksums, so none of them reads as new.
JournalReading decodeFirstVersion(std::string_view bytes, Journal& journal) {
    Reader in(bytes);
    std::uint64_t skip = 0, count = 0, size = 0;
    if (!in.number(8, skip) || !in.number(4, skip) || !in.number(4, count) || !in.number(8, skip) ||
        !in.number(8, skip) || !in.number(8, size) || !in.number(8, skip)) {
        return JournalReading::Damaged;
    }
    journal.image.diskSize = size;
    for (std::uint64_t n = 0; n < count; ++n) {
        std::uint64_t offset = 0, length = 0, checksum = 0;
        std::string_view original;
        const std::size_t start = in.at();
        if (!in.number(8, offset) || !in.number(8, length)) return JournalReading::Damaged;
        const std::string head(in.since(start));
        // The checksum stands between the 16 bytes of offset and length and the originals but
        // covers both, so the CRC of the head is carried on into that of the originals.
        if (!in.number(4, checksum) || !in.text(length, original) || length % kJournalSector != 0 ||
            checksum != crc32(original, crc32(head))) {
            return JournalReading::Damaged;
        }
        journal.sectors.push_back({offset, std::vector<std::uint32_t>(length / kJournalSector, 0), std::string(original)});
    }
    return in.left() == 0 ? JournalReading::Whole : JournalReading::Damaged;
}

// The originals must be empty or exactly one sector per checksum, since only the number of
// checksums is written. A fresh record of 3 sectors takes 1 + 8 + 8 + 12 + 4 = 33 bytes.
void putSectorRecord(std::string& out, const SectorRecord& record) {
    const std::size_t start = out.size();
    put(out, record.originals.empty() ? kFresh : kSectors, 1);
    put(out, record.offset, 8);
    put(out, record.newChecksums.size(), 8);
    for (const std::uint32_t sum : record.newChecksums) put(out, sum, 4);
    out += record.originals;
    put(out, crc32(std::string_view(out).substr(start)), 4);
}

void putFileRecord(std::string& out, const FileRecord& record, RecordKind kind) {
    const std::size_t start = out.size();
    put(out, kind, 1);
    put(out, record.offset, 8);
    put(out, record.original.size(), 8);
    out += record.original;
    if (kind == kFileBytes) put(out, record.newChecksum, 4);
    put(out, crc32(std::string_view(out).substr(start)), 4);
}

}  // namespace

// `crc` is the finished CRC of the bytes that came before, so crc32(b, crc32(a)) equals the CRC of
// a and b joined; the inversions at both ends make that work.
std::uint32_t crc32(std::string_view bytes, std::uint32_t crc) {
    static const CrcTables t = crcTables();
    crc = ~crc;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 8; left -= 8, at += 8) {
        const std::uint32_t low = crc ^ (std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
                                         std::uint32_t{at[3]} << 24);
        // The first byte has seven after it in the block and uses table 7, the last has none and
        // uses table 0. The running CRC is mixed into the first four only.
        crc = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^ t[3][at[4]] ^
              t[2][at[5]] ^ t[1][at[6]] ^ t[0][at[7]];
    }
    for (; left > 0; --left, ++at) crc = t[0][(crc ^ *at) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

std::string encodeJournal(const Journal& journal) {
    std::string out(kMagic);
    put(out, kVersion, 4);
    put(out, journal.image.diskSize, 8);
    put(out, journal.image.fileLength, 8);
    put(out, journal.image.formatIdentity.size(), 4);
    out += journal.image.formatIdentity;
    put(out, journal.image.volumes.size(), 4);
    for (const JournalVolume& volume : journal.image.volumes) {
        put(out, volume.firstSector, 8);
        put(out, volume.serial, 4);
    }
    // Skips the 8 bytes of magic and 4 of version, the same stretch readHeader checks.
    put(out, crc32(std::string_view(out).substr(kMagic.size() + 4)), 4);
    for (const SectorRecord& record : journal.sectors) putSectorRecord(out, record);
    for (const FileRecord& record : journal.fileBytes) putFileRecord(out, record, kFileBytes);
    for (const FileRecord& record : journal.fileEnd) putFileRecord(out, record, kFileEnd);
    out += kTrailer;
    put(out, crc32(out), 4);
    return out;
}

// substr stops at the end, so an empty or shorter file compares unequal instead of failing.
bool hasJournalMagic(std::string_view bytes) { return bytes.substr(0, kMagic.size()) == kMagic; }

JournalReading decodeJournal(std::string_view bytes, Journal& journal) {
    journal = {};
    if (!hasJournalMagic(bytes) || bytes.size() < kMagic.size() + 4) return JournalReading::NotOurs;
    Reader version(bytes.substr(kMagic.size(), 4));
    std::uint64_t number = 0;
    version.number(4, number);
    if (number == kFirstVersion && bytes.size() >= kFirstHeaderSize) return decodeFirstVersion(bytes, journal);
    if (number != kVersion) return JournalReading::NotOurs;
    Reader in(bytes.substr(kMagic.size() + 4));
    if (!readHeader(in, journal.image)) return JournalReading::Damaged;
    // Records until the trailer; the first one that fails ends what can be read.
    while (in.left() > 0) {
        // Looked for before a record is read. The two cannot be confused: the trailer begins with
        // 'K', which is 75, and record kinds run from 1 to 4.
        if (bytes.substr(kMagic.size() + 4 + in.at(), kTrailer.size()) == kTrailer) {
            const std::size_t end = kMagic.size() + 4 + in.at() + kTrailer.size();
            Reader tail(bytes.substr(end));
            std::uint64_t checksum = 0;
            // Bytes after the last checksum make the journal Damaged too, even where the checksum
            // itself holds.
            const bool whole = tail.number(4, checksum) && tail.left() == 0 && checksum == crc32(bytes.substr(0, end));
            return whole ? JournalReading::Whole : JournalReading::Damaged;
        }
        if (!readRecord(in, journal)) return JournalReading::Damaged;
    }
    // The bytes ended between two records with no trailer, as when writing stopped early.
    return JournalReading::Damaged;
}

std::uint64_t longestJournalFor(std::uint64_t diskSize) {
    // Every sector with its original and checksum, a record each, and tables as large again.
    const std::uint64_t sectors = diskSize / kJournalSector;
    // A record of one sector needs 1 + 8 + 8 + 4 + 4 = 25 bytes beside its original, within the 29
    // allowed; 1024 leaves room for the header and trailer.
    return 2 * (1024 + diskSize + sectors * (4 + 21 + 4));
}

}  // namespace kedro

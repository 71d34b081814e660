#include "platform/disk_image/journal_recovery.h"

#include <algorithm>
#include <cerrno>

#include "platform/disk_image/journal_file.h"
#include "platform/platform.h"

namespace kedro {

namespace {

constexpr std::uint64_t kPiece = 1 << 20;  // whole sectors read at a time

// What one journalled place holds now, counted over the whole journal.
struct Tally {
    bool allNew = true;        // every place written holds its new bytes
    bool allOriginal = true;   // every place with an original holds it
    bool anyNeither = false;   // a place with an original holds neither
    void place(bool hasOriginal, bool isNew, bool isOriginal) {
        allNew = allNew && isNew;
        if (!hasOriginal) return;
        allOriginal = allOriginal && isOriginal;
        anyNeither = anyNeither || (!isNew && !isOriginal);
    }
};

int tallySectors(const SectorRecord& record, BlockDevice& disk, Tally& tally) {
    std::string now;
    const std::size_t count = record.newChecksums.size();
    for (std::size_t first = 0; first < count;) {
        const std::size_t sectors = std::min<std::size_t>(count - first, kPiece / kJournalSector);
        now.assign(sectors * kJournalSector, '\0');
        if (const int failed = disk.read(record.offset + first * kJournalSector, now.data(), now.size()); failed != 0) return failed;
        for (std::size_t n = 0; n < sectors; ++n) {
            const std::string_view sector = std::string_view(now).substr(n * kJournalSector, kJournalSector);
            const bool hasOriginal = !record.originals.empty();
            const bool isOriginal =
                hasOriginal && sector == std::string_view(record.originals).substr((first + n) * kJournalSector, kJournalSector);
            tally.place(hasOriginal, crc32(sector) == record.newChecksums[first + n], isOriginal);
        }
        first += sectors;
    }
    return 0;
}

int tallyFileBytes(const FileRecord& record, HostFile& image, Tally& tally) {
    std::string now(record.original.size(), '\0');
    std::size_t got = 0;
    if (const int error = image.readAt(record.offset, now.data(), now.size(), got); error != 0) return error;
    now.resize(got);  // a file cut short holds neither
    tally.place(true, crc32(now) == record.newChecksum && got == record.original.size(), now == record.original);
    return 0;
}

int refused(const RecoveryPlace& place, ImageEvent event, const std::string& path, Recovery& recovery) {
    recovery.report = imageReport(event, place.shownPath);
    recovery.report.path = path;
    return ECANCELED;
}

int failed(const RecoveryPlace& place, int error, Recovery& recovery) {
    recovery.report = imageReport(ImageEvent::PutBackFailed, place.shownPath);
    recovery.report.path = place.journalPath;
    recovery.report.errorNumber = error;
    return error;
}

// Whether the journal was made for this image: its disk's size, the format's identity and
// the serial of every FAT volume it wrote. 0 with `same` told, or an error number.
int sameImage(const RecoveryPlace& place, const Journal& journal, bool& same) {
    same = journal.image.diskSize == place.diskSize && journal.image.formatIdentity == place.formatIdentity;
    for (const JournalVolume& volume : journal.image.volumes) {
        if (!same) break;
        std::uint32_t serial = 0;
        if (volume.firstSector * kJournalSector + kJournalSector > place.diskSize) {
            same = false;
            break;
        }
        if (const int error = volumeSerialAt(place.disk, volume.firstSector, serial); error != 0) return error;
        same = serial == volume.serial;
    }
    return 0;
}

// The journal read and judged: 0 with the verdict, or an error number with the refusal in `stop`.
struct Reading {
    Journal journal;
    JournalReading reading = JournalReading::Whole;
    JournalVerdict verdict = JournalVerdict::NothingWritten;
    bool present = false;
};

bool namesAnOriginal(const Journal& journal) {
    for (const SectorRecord& record : journal.sectors) {
        if (!record.originals.empty()) return true;
    }
    return !journal.fileBytes.empty();
}

int readAndJudge(const RecoveryPlace& place, Reading& read, Recovery& stop) {
    bool draftInTheWay = false;
    if (const int error = clearJournalDraft(place.files, place.journalPath, draftInTheWay); error != 0) {
        return failed(place, error, stop);
    }
    if (draftInTheWay) return refused(place, ImageEvent::InTheWay, journalDraftPathOf(place.journalPath), stop);
    JournalFile what = JournalFile::Missing;
    std::string bytes;
    if (const int error = readJournalFile(place.files, place.journalPath, longestJournalFor(place.diskSize), what, bytes);
        error != 0) {
        return error == EFBIG ? refused(place, ImageEvent::InTheWay, place.journalPath, stop) : failed(place, error, stop);
    }
    if (what == JournalFile::Missing) return 0;
    read.reading = decodeJournal(bytes, read.journal);
    if (what == JournalFile::InTheWay || read.reading == JournalReading::NotOurs) {
        return refused(place, ImageEvent::InTheWay, place.journalPath, stop);
    }
    read.present = true;
    bool same = false;
    if (const int error = sameImage(place, read.journal, same); error != 0) {
        return failed(place, error, stop);
    }
    if (!same) return refused(place, ImageEvent::OtherImagesJournal, place.journalPath, stop);
    if (const int error = judgeJournal(read.journal, place.disk, place.image, read.verdict); error != 0) {
        return failed(place, error, stop);
    }
    // Of a journal that cannot be read whole, only the originals can be trusted: it goes
    // only where the image holds every one it names. One that names none tells nothing: a
    // journal stands at its name only once it was written whole, so it was damaged since,
    // and the image may be half written.
    if (read.reading == JournalReading::Damaged &&
        (read.verdict != JournalVerdict::NothingWritten || !namesAnOriginal(read.journal))) {
        read.verdict = JournalVerdict::Foreign;
    }
    return 0;
}

}  // namespace

int judgeJournal(const Journal& journal, BlockDevice& disk, HostFile& image, JournalVerdict& verdict) {
    Tally tally;
    for (const SectorRecord& record : journal.sectors) {
        if (const int error = tallySectors(record, disk, tally); error != 0) return error;
    }
    for (const FileRecord& record : journal.fileBytes) {
        if (const int error = tallyFileBytes(record, image, tally); error != 0) return error;
    }
    // Where every place holds both (new bytes equal to the old, or no place at all), nothing
    // is to be done either way, and nothing is said.
    if (tally.anyNeither) {
        verdict = JournalVerdict::Foreign;
    } else if (tally.allOriginal) {
        verdict = JournalVerdict::NothingWritten;
    } else if (tally.allNew) {
        verdict = JournalVerdict::Finished;
    } else {
        verdict = JournalVerdict::HalfWritten;
    }
    return 0;
}

int putBackJournal(const Journal& journal, BlockDevice& disk, HostFile& image) {
    // The sectors first, through the tables that lead to them now; then the tables.
    for (const SectorRecord& record : journal.sectors) {
        if (record.originals.empty()) continue;
        if (const int failed = disk.write(record.offset, record.originals.data(), record.originals.size()); failed != 0) return failed;
    }
    if (const int failed = disk.flush(); failed != 0) return failed;
    if (journal.fileBytes.empty() && journal.fileEnd.empty()) return 0;
    for (const FileRecord& record : journal.fileBytes) {
        if (const int error = image.writeAt(record.offset, record.original.data(), record.original.size()); error != 0) {
            return error;
        }
    }
    std::uint64_t length = 0;
    if (const int error = image.length(length); error != 0) return error;
    if (journal.image.fileLength != 0 && length > journal.image.fileLength) {
        if (const int error = image.cutTo(journal.image.fileLength); error != 0) return error;
    }
    for (const FileRecord& record : journal.fileEnd) {
        if (const int error = image.writeAt(record.offset, record.original.data(), record.original.size()); error != 0) {
            return error;
        }
    }
    return image.flush();
}

int volumeSerialAt(BlockDevice& disk, std::uint64_t firstSector, std::uint32_t& serial) {
    unsigned char boot[kJournalSector];
    if (const int failed = disk.read(firstSector * kJournalSector, boot, sizeof boot); failed != 0) return failed;
    // FAT32 has no sectors-per-FAT in the old place, and its serial further on.
    const bool fat32 = boot[0x16] == 0 && boot[0x17] == 0;
    const std::size_t at = fat32 ? 0x43 : 0x27;
    serial = static_cast<std::uint32_t>(boot[at]) | static_cast<std::uint32_t>(boot[at + 1]) << 8 |
             static_cast<std::uint32_t>(boot[at + 2]) << 16 | static_cast<std::uint32_t>(boot[at + 3]) << 24;
    return 0;
}

int recoverImage(const RecoveryPlace& place, Recovery& recovery) {
    recovery = {};
    Reading read;
    if (const int error = readAndJudge(place, read, recovery); error != 0) return error;
    if (!read.present) return 0;
    switch (read.verdict) {
        case JournalVerdict::Foreign: return refused(place, ImageEvent::Foreign, place.journalPath, recovery);
        case JournalVerdict::NothingWritten:
            if (const int error = removeJournalFile(place.files, place.journalPath); error != 0) return failed(place, error, recovery);
            return 0;
        case JournalVerdict::Finished:
            // What the exchange wrote is made durable before the way back goes.
            if (const int error = place.disk.flush(); error != 0) return failed(place, error, recovery);
            if (const int error = removeJournalFile(place.files, place.journalPath); error != 0) return failed(place, error, recovery);
            recovery.report = imageReport(ImageEvent::HadFinished, place.shownPath);
            return 0;
        case JournalVerdict::HalfWritten: break;
    }
    if (const int error = putBackJournal(read.journal, place.disk, place.image); error != 0) return failed(place, error, recovery);
    if (const int error = removeJournalFile(place.files, place.journalPath); error != 0) return failed(place, error, recovery);
    recovery.report = imageReport(ImageEvent::PutBack, place.shownPath);
    recovery.fileChanged = !read.journal.fileBytes.empty() || !read.journal.fileEnd.empty();
    return 0;
}

int discardJournal(const RecoveryPlace& place, Recovery& recovery) {
    recovery = {};
    Reading read;
    if (const int error = readAndJudge(place, read, recovery); error != 0) return error;
    if (!read.present) {
        recovery.report = imageReport(ImageEvent::NoJournal, place.shownPath);
        return 0;
    }
    if (const int error = removeJournalFile(place.files, place.journalPath); error != 0) return failed(place, error, recovery);
    recovery.report = imageReport(ImageEvent::Discarded, place.shownPath);
    recovery.report.path = place.journalPath;
    recovery.report.verdict = read.verdict;
    return 0;
}

}  // namespace kedro

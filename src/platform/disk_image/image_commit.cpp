#include "platform/disk_image/image_commit.h"

#include <algorithm>
#include <cerrno>

#include "platform/disk_image/journal_file.h"
#include "platform/disk_image/journal_recovery.h"

namespace kedro {

namespace {

constexpr std::uint64_t kSector = DiskChanges::kSector;

int said(const CommitTarget& target, ImageEvent event, int error, ImageReport& report) {
    report = imageReport(event, target.shownPath);
    report.path = target.journalPath;
    report.errorNumber = error;
    return error;
}

// The held sectors as runs of neighbours of one kind, with their originals read from the
// device where they were in use.
int heldRecords(DiskChanges& changes, std::vector<SectorRecord>& records) {
    BlockDevice& disk = changes.device();
    for (const auto& [offset, sector] : changes.held()) {
        const bool inUse = sector.wasInUse;
        SectorRecord* last = records.empty() ? nullptr : &records.back();
        if (!last || last->end() != offset || last->originals.empty() == inUse) {
            records.push_back({offset, {}, {}});
            last = &records.back();
        }
        last->newChecksums.push_back(crc32(sector.bytes));
        if (inUse) {
            std::string original(kSector, '\0');
            if (const int failed = disk.read(offset, original.data(), original.size()); failed != 0) return failed;
            last->originals += original;
        }
    }
    return 0;
}

int journalOf(const CommitTarget& target, const HeldTables& tables, Journal& journal) {
    journal.image = target.identity;
    if (const int error = heldRecords(target.changes, journal.sectors); error != 0) return error;
    for (const DiskChanges::DataRun& run : target.changes.dataRuns()) journal.sectors.push_back({run.offset, run.checksums, {}});
    for (std::size_t n = 0; n < tables.writes.size(); ++n) {
        journal.fileBytes.push_back({tables.originals[n].offset, tables.originals[n].bytes, crc32(tables.writes[n].bytes)});
    }
    for (const FileBytes& end : tables.end) journal.fileEnd.push_back({end.offset, end.bytes, 0});
    return 0;
}

// The held sectors written, neighbours together, then the format's tables; all flushed.
int writeHeld(const CommitTarget& target, const HeldTables& tables) {
    BlockDevice& disk = target.changes.device();
    std::string run;
    std::uint64_t runStart = 0;
    const auto writeRun = [&] { return run.empty() ? 0 : disk.write(runStart, run.data(), run.size()); };
    for (const auto& [offset, sector] : target.changes.held()) {
        if (run.empty() || runStart + run.size() != offset || run.size() >= (1u << 20)) {
            if (const int error = writeRun(); error != 0) return error;
            run.clear();
            runStart = offset;
        }
        run += sector.bytes;
    }
    if (const int error = writeRun(); error != 0) return error;
    if (tables.write) {
        if (const int error = tables.write(); error != 0) return error;
    }
    return disk.flush();
}

// The image put back from the journal after a failure, and the journal gone: 0 when the
// image is the old one again. A journal left whole would only put back the same bytes.
int rollBack(const CommitTarget& target, const HeldTables& tables, const Journal& journal) {
    const int error = putBackJournal(journal, target.changes.device(), target.image);
    if (tables.forget) tables.forget();
    if (error != 0) return error;
    return removeJournalFile(target.files, target.journalPath);
}

int writeFailed(const CommitTarget& target, const HeldTables& tables, const Journal& journal, int error, ImageReport& report) {
    const bool putBack = rollBack(target, tables, journal) == 0;
    return said(target, putBack ? ImageEvent::WriteFailed : ImageEvent::WriteFailedLeft, error, report);
}

// The journal goes, and with it the way back: the exchange stands. Where it cannot go, the
// next run finds every sector new and removes it.
void removeJournal(const CommitTarget& target, ImageReport& report) {
    if (const int error = target.files.remove(target.journalPath); error != 0) {
        said(target, ImageEvent::JournalNotRemoved, error, report);
    } else if (const int flushed = target.files.flushFolderOf(target.journalPath); flushed != 0) {
        said(target, ImageEvent::JournalFolderNotFlushed, flushed, report);
    }
}

}  // namespace

int commitToImage(const CommitTarget& target, const HeldTables& tables, const ReadBack& readBack, ImageReport& report) {
    report = {};
    if (target.changes.empty() && tables.writes.empty()) return 0;  // nothing changed, no journal
    Journal journal;
    int error = journalOf(target, tables, journal);
    if (error == 0) error = writeJournalFile(target.files, target.journalPath, encodeJournal(journal));
    if (error != 0) {
        target.changes.clear();
        return said(target, ImageEvent::JournalNotWritten, error, report);
    }
    BlockDevice& disk = target.changes.device();
    if (const int failed = disk.flush(); failed != 0) return writeFailed(target, tables, journal, failed, report);
    error = writeHeld(target, tables);
    // From here on the image holds what was held: reads go to it.
    target.changes.clear();
    if (error != 0) return writeFailed(target, tables, journal, error, report);
    bool same = false;
    if ((error = readBack(same)) != 0) return writeFailed(target, tables, journal, error, report);
    if (!same) {
        if ((error = rollBack(target, tables, journal)) != 0) return said(target, ImageEvent::WriteFailedLeft, error, report);
        return said(target, ImageEvent::ReadBackDiffers, EIO, report);
    }
    removeJournal(target, report);
    return 0;
}

}  // namespace kedro

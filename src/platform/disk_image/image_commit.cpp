#include "platform/disk_image/image_commit.h"

#include <algorithm>
#include <cerrno>

#include "platform/disk_image/image_messages.h"
#include "platform/disk_image/journal_file.h"
#include "platform/disk_image/journal_recovery.h"
#include "platform/platform.h"

namespace kedro {

namespace {

constexpr std::uint64_t kSector = DiskChanges::kSector;

CommitOutcome failed(std::string message) { return {false, std::move(message)}; }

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
            if (disk.read(offset, original.data(), original.size()) != 0) return disk.lastError();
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
    const auto writeRun = [&] { return run.empty() || disk.write(runStart, run.data(), run.size()) == 0 ? 0 : disk.lastError(); };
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
    return disk.flush() == 0 ? 0 : disk.lastError();
}

// The image put back from the journal after a failure, and the journal gone: 0 when the
// image is the old one again. A journal left whole would only put back the same bytes.
int rollBack(const CommitTarget& target, const HeldTables& tables, const Journal& journal) {
    const int error = putBackJournal(journal, target.changes.device(), target.image);
    if (tables.forget) tables.forget();
    if (error != 0) return error;
    return removeJournalFile(target.files, target.journalPath);
}

CommitOutcome writeFailed(const CommitTarget& target, const HeldTables& tables, const Journal& journal, int error) {
    const std::string start = "\a\n  Error writing disk image " + target.shownPath + " : " + errorTextFor(error);
    if (rollBack(target, tables, journal) != 0) {
        return failed(start + "  The next run of kedro on this image will put it back as it was.\n\n");
    }
    return failed(start + "  The disk image has been put back as it was; nothing was changed.\n\n");
}

// The journal goes, and with it the way back: the exchange stands. Where it cannot go, the
// next run finds every sector new and removes it.
CommitOutcome removeJournal(const CommitTarget& target) {
    if (const int error = target.files.remove(target.journalPath); error != 0) {
        return {true, "  WARNING: Journal " + target.journalPath + " could not be removed : " + errorTextFor(error)};
    }
    if (const int error = target.files.flushFolderOf(target.journalPath); error != 0) {
        return {true, "  WARNING: Folder of " + target.journalPath + " could not be flushed : " + errorTextFor(error)};
    }
    return {};
}

}  // namespace

CommitOutcome commitToImage(const CommitTarget& target, const HeldTables& tables, const ReadBack& readBack) {
    if (target.changes.empty() && tables.writes.empty()) return {};  // nothing changed, no journal
    Journal journal;
    int error = journalOf(target, tables, journal);
    if (error == 0) error = writeJournalFile(target.files, target.journalPath, encodeJournal(journal));
    if (error != 0) {
        target.changes.clear();
        return failed(journalNotWritten(target.journalPath, error));
    }
    BlockDevice& disk = target.changes.device();
    if (disk.flush() != 0) return writeFailed(target, tables, journal, disk.lastError());
    error = writeHeld(target, tables);
    // From here on the image holds what was held: reads go to it.
    target.changes.clear();
    if (error != 0) return writeFailed(target, tables, journal, error);
    bool same = false;
    if ((error = readBack(same)) != 0) return writeFailed(target, tables, journal, error);
    if (!same) {
        if ((error = rollBack(target, tables, journal)) != 0) {
            return failed("\a\n  Error writing disk image " + target.shownPath + " : " + errorTextFor(error) +
                          "  The next run of kedro on this image will put it back as it was.\n\n");
        }
        return failed("\a\n  ERROR: The new Server file read back from disk image " + target.shownPath +
                      " differs from the one written; the image has been put back.\n\n");
    }
    return removeJournal(target);
}

}  // namespace kedro

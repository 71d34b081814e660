#include "platform/disk_image/image_commit.h"

#include <algorithm>
#include <cerrno>

namespace kedro {

namespace {

constexpr std::uint64_t kPiece = 1 << 20;  // whole sectors

Platform::Commit failed(std::string message) { return {false, std::move(message)}; }

// The original bytes of every range that needs them, read through the device.
int readOriginals(const CommitTarget& target, const CommitSource& source, Journal& journal) {
    journal.image = target.identity;
    for (const PendingWrite& write : source.writes) {
        if (!write.needsOriginal) continue;
        JournalRecord record{write.offset, std::string(static_cast<std::size_t>(write.length), '\0')};
        if (target.device.read(write.offset, record.original.data(), record.original.size()) != 0) {
            return target.device.lastError();
        }
        journal.records.push_back(std::move(record));
    }
    return 0;
}

// Every range written, then the image flushed: 0, or errno's number. A piece of a range at a
// time, so that the memory a commit takes does not grow with the file moved.
int writeRanges(const CommitTarget& target, const CommitSource& source) {
    std::string bytes;
    for (const PendingWrite& write : source.writes) {
        for (std::uint64_t done = 0; done < write.length;) {
            const PendingWrite piece{write.offset + done, std::min(write.length - done, kPiece), write.needsOriginal};
            bytes.assign(static_cast<std::size_t>(piece.length), '\0');
            if (const int error = source.newBytes(piece, bytes); error != 0) return error;
            if (target.device.write(piece.offset, bytes.data(), bytes.size()) != 0) return target.device.lastError();
            done += piece.length;
        }
    }
    return target.device.flush() == 0 ? 0 : target.device.lastError();
}

// The image put back from the journal after a failure, and the journal gone: 0 when the
// image is the old one again. A journal left whole would only put back the same bytes.
int rollBack(const CommitTarget& target, const Journal& journal) {
    if (const int error = putBack(target.device, journal); error != 0) return error;
    if (removeJournalFile(target.calls, target.journalPath) != 0) voidJournalFile(target.calls, target.journalPath);
    return 0;
}

Platform::Commit writeFailed(const CommitTarget& target, const Journal& journal, int error) {
    const std::string start = "\a\n  Error writing disk image " + target.shownPath + " : " + errorTextFor(error);
    if (rollBack(target, journal) != 0) {
        return failed(start + "  The next run of kedro on this image will put it back as it was.\n\n");
    }
    return failed(start + "  The disk image has been put back as it was; nothing was changed.\n\n");
}

// The journal goes, and with it the way back: the exchange stands. Where it cannot go, it
// is made void; where that fails too, the next run puts the image back.
Platform::Commit removeJournal(const CommitTarget& target, std::string_view header) {
    if (target.calls.unlink(target.journalPath.c_str()) != 0) {
        const int error = errno;
        if (voidJournalFile(target.calls, target.journalPath, header) != 0) {
            return failed("\a\n  Error removing journal file " + target.journalPath + " : " + errorTextFor(error) +
                          "  The next run of kedro on this image will put it back as it was.\n\n");
        }
        return {true, "  WARNING: Journal " + target.journalPath + " could not be removed : " + errorTextFor(error)};
    }
    if (const int error = flushFolderOf(target.calls, target.journalPath); error != 0) {
        return {true, "  WARNING: Folder of " + target.journalPath + " could not be flushed : " + errorTextFor(error)};
    }
    return {};
}

}  // namespace

Platform::Commit commitToImage(const CommitTarget& target, const CommitSource& source) {
    if (source.writes.empty()) return {};  // nothing changed, no journal
    Journal journal;
    int error = readOriginals(target, source, journal);
    const std::string bytes = error == 0 ? encodeJournal(journal) : std::string();
    if (error == 0) error = writeJournalFile(target.calls, target.journalPath, bytes);
    if (error != 0) return failed("\a\n  Error writing journal file " + target.journalPath + " : " + errorTextFor(error) + "\n");

    if ((error = writeRanges(target, source)) != 0) return writeFailed(target, journal, error);
    bool same = false;
    if ((error = source.readBack(same)) != 0) return writeFailed(target, journal, error);
    if (!same) {
        if ((error = rollBack(target, journal)) != 0) {
            return failed("\a\n  Error writing disk image " + target.shownPath + " : " + errorTextFor(error) +
                          "  The next run of kedro on this image will put it back as it was.\n\n");
        }
        return failed("\a\n  ERROR: The new Server file read back from disk image " + target.shownPath +
                      " differs from the one written; the image has been put back.\n\n");
    }
    return removeJournal(target, std::string_view(bytes).substr(0, kJournalHeaderSize));
}

}  // namespace kedro

#include "platform/disk_image/journal_file.h"

#include <cerrno>

#include "platform/disk_image/journal_format.h"

namespace kedro {

namespace {

// The whole file, up to `limit` bytes.
int readWhole(HostFile& file, std::uint64_t limit, std::string& bytes) {
    std::uint64_t length = 0;
    if (const int error = file.length(length); error != 0) return error;
    if (length > limit) return EFBIG;
    bytes.assign(static_cast<std::size_t>(length), '\0');
    std::size_t got = 0;
    if (const int error = file.readAt(0, bytes.data(), bytes.size(), got); error != 0) return error;
    bytes.resize(got);  // shorter than it was: what is there is judged by its checksums
    return 0;
}

}  // namespace

std::string journalPathOf(const std::string& resolvedImagePath) { return resolvedImagePath + "-journal"; }

std::string journalDraftPathOf(const std::string& journalPath) { return journalPath + ".new"; }

int readJournalFile(HostFiles& files, const std::string& path, std::uint64_t limit, JournalFile& what,
                    std::string& bytes) {
    bytes.clear();
    HostEntry entry;
    if (const int error = files.entryAt(path, entry); error != 0) return error;
    what = JournalFile::Missing;
    if (entry.kind == HostEntry::Kind::Missing) return 0;
    what = JournalFile::InTheWay;
    if (entry.kind != HostEntry::Kind::RegularFile || entry.links != 1) return 0;
    std::unique_ptr<HostFile> file;
    if (const int error = files.openExisting(path, file); error != 0) {
        // Swapped for something else since it was looked at: in the way as well.
        return error == ELOOP || error == EISDIR || error == ENXIO || error == EINVAL ? 0 : error;
    }
    if (const int error = readWhole(*file, limit, bytes); error != 0) return error;
    if (hasJournalMagic(bytes)) what = JournalFile::Present;
    return 0;
}

int clearJournalDraft(HostFiles& files, const std::string& journalPath, bool& inTheWay) {
    inTheWay = false;
    const std::string draft = journalDraftPathOf(journalPath);
    JournalFile what = JournalFile::Missing;
    std::string bytes;
    if (const int error = readJournalFile(files, draft, 1 << 20, what, bytes); error != 0 && error != EFBIG) return error;
    if (what == JournalFile::Missing) return 0;
    // A draft is removed only where it is surely ours: a run makes it empty, then writes the
    // journal's magic first.
    if (what == JournalFile::Present || (what == JournalFile::InTheWay && bytes.empty() && [&] {
            HostEntry entry;
            return files.entryAt(draft, entry) == 0 && entry.kind == HostEntry::Kind::RegularFile && entry.links == 1;
        }())) {
        if (const int error = files.remove(draft); error != 0) return error;
        return files.flushFolderOf(draft);
    }
    inTheWay = true;
    return 0;
}

int writeJournalFile(HostFiles& files, const std::string& path, const std::string& bytes) {
    const std::string draft = journalDraftPathOf(path);
    std::unique_ptr<HostFile> file;
    if (const int error = files.createNew(draft, file); error != 0) return error;
    int result = file->writeAt(0, bytes.data(), bytes.size());
    if (result == 0) result = file->flush();
    file.reset();
    if (result == 0) result = files.rename(draft, path);
    if (result != 0) {
        files.remove(draft);  // what was made goes again
        return result;
    }
    // A journal that is not durable must not decide a later run: it goes too.
    if ((result = files.flushFolderOf(path)) != 0) files.remove(path);
    return result;
}

int removeJournalFile(HostFiles& files, const std::string& path) {
    if (const int error = files.remove(path); error != 0) return error;
    return files.flushFolderOf(path);
}

}  // namespace kedro

/*
 * Puts a disk image back from the journal beside it before a run goes on. The journal is read,
 * decoded and matched to the image's identity, and only then written back to the device; an error
 * on the way becomes the message of the returned Preparation.
 */
#include "platform/disk_image/image_recovery.h"

#include <cerrno>

namespace kedro {

Platform::Preparation recoverImage(SystemCalls& calls, BlockDevice& device, const std::string& shownPath,
                                   const std::string& journalPath, const ImageIdentity& identity) {
    const auto failed = [&](int error) {
        return Platform::Preparation{false, "\a\n  Error putting back disk image " + shownPath + " from journal " +
                                                journalPath + " : " + errorTextFor(error) + "\n"};
    };
    std::string bytes;
    if (const int error = readJournalFile(calls, journalPath, longestJournalFor(identity.diskSize), bytes); error != 0) {
        return error == ENOENT ? Platform::Preparation{} : failed(error);
    }
    const std::optional<Journal> journal = decodeJournal(bytes);
    if (!journal) {
        const int error = removeJournalFile(calls, journalPath);
        return error == 0 ? Platform::Preparation{} : failed(error);
    }
    // Judged before any write, since the offsets of another image's journal would overwrite
    // unrelated bytes here.
    if (journal->image != identity) {
        return {false, "\a\n  ERROR: Journal " + journalPath + " belongs to another disk image; nothing was changed.\n\n"};
    }
    // The journal goes only once putBack has succeeded: removed earlier, a failed write would
    // leave the image half restored with no originals to try again from.
    if (const int error = putBack(device, *journal); error != 0) return failed(error);
    if (const int error = removeJournalFile(calls, journalPath); error != 0) return failed(error);
    return {true, "  The disk image " + shownPath + " was put back as it was before an interrupted exchange.\n"};
}

std::string interruptedExchangeRefusal(const std::string& shownPath) {
    return "\a\n  ERROR: Disk image " + shownPath +
           " holds an interrupted exchange; run kedro on it with write access first!\n\n";
}

}  // namespace kedro

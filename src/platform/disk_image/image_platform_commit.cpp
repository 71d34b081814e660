// The files a run makes inside the image, known by a checksum of every 512 bytes, and the
// commit of all it holds: under the journal, then read back past everything held.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/disk_image/disk_image_platform.h"
#include "platform/disk_image/journal_recovery.h"

namespace kedro {

namespace {

constexpr std::uint32_t kPiece = 1 << 20;  // what a read back reads at a time
constexpr std::uint32_t kChecked = 512;    // the bytes of a made file behind one checksum

}  // namespace

int DiskImagePlatform::noteWritten(OpenFile& file, std::uint32_t at, const char* bytes, std::uint32_t count) {
    MadeFile* made = madeFileAt(file.letter, file.path);
    if (!made) return fail(EBADF);
    const std::uint32_t oldLength = made->length;
    const std::uint32_t tailStart = oldLength / kChecked * kChecked;
    const std::uint32_t newLength = std::max(oldLength, at + count);
    // The bytes of [start, end) as the file now holds them: the write's, the old last
    // sector's as kept, zeros in a gap; only an old sector that the write covers in part is
    // read back, through the volume.
    const auto contentOf = [&](std::uint32_t start, std::uint32_t end, std::string& piece) {
        piece.assign(end - start, '\0');
        if (start < tailStart && (start < at || end > at + count)) {
            std::size_t got = 0;
            FatVolume* volume = volumeOf(file.letter);
            if (!volume) return -1;
            if (const int error = volume->read(made->path, start, piece.data(), std::min(end, oldLength) - start, got); error != 0) {
                return failFromVolume(error, file.letter, *volume);
            }
        }
        for (std::uint32_t n = std::max(start, tailStart); n < std::min(end, oldLength); ++n) piece[n - start] = made->tail[n - tailStart];
        const std::uint32_t from = std::max(start, at), to = std::min(end, at + count);
        if (from < to) std::memcpy(piece.data() + (from - start), bytes + (from - at), to - from);
        return 0;
    };
    made->length = newLength;
    made->checksums.resize((newLength + kChecked - 1) / kChecked, crc32(std::string(kChecked, '\0')));
    std::string piece;
    // From the old last sector where the write begins past it: it may have grown.
    for (std::uint32_t sector = std::min(at, tailStart) / kChecked; sector * kChecked < at + count; ++sector) {
        const std::uint32_t start = sector * kChecked;
        const std::uint32_t end = std::min(start + kChecked, newLength);
        if (start >= at && end <= at + count) {
            made->checksums[sector] = crc32(std::string_view(bytes + (start - at), end - start));
            continue;
        }
        if (contentOf(start, end, piece) != 0) return -1;
        made->checksums[sector] = crc32(piece);
    }
    // The new last sector, kept where it is a part of one.
    const std::uint32_t newTailStart = newLength / kChecked * kChecked;
    if (contentOf(newTailStart, newLength, piece) != 0) return -1;
    made->tail = piece;
    return 0;
}

JournalImage DiskImagePlatform::journalImage() const {
    JournalImage image{device_->size(), fileLength_, formatDevice_ ? formatDevice_->identity() : std::string(), {}};
    for (const auto& [letter, volume] : volumes_) {
        const FatDrive* drive = driveOf(letter);
        std::uint32_t serial = 0;
        if (drive && volumeSerialAt(*device_, drive->firstSector, serial) == 0) image.volumes.push_back({drive->firstSector, serial});
    }
    return image;
}

HeldTables DiskImagePlatform::heldTables() {
    HeldTables tables;
    if (!formatDevice_) return tables;
    for (const FileRange& range : formatDevice_->heldTableWrites()) tables.writes.push_back({range.offset, range.bytes});
    if (tables.writes.empty()) return tables;
    for (const FileRange& range : formatDevice_->originalsOfHeldTables()) tables.originals.push_back({range.offset, range.bytes});
    for (const FileRange& range : formatDevice_->endWhenOpened()) tables.end.push_back({range.offset, range.bytes});
    tables.write = [this] { return formatDevice_->writeHeldTables(); };
    tables.forget = [this] { formatDevice_->forgetHeld(); };
    return tables;
}

int DiskImagePlatform::readBackMadeFiles(bool& same) {
    // Volumes opened anew read the image as it now is, nothing of what they cached before.
    volumes_.clear();
    same = true;
    // The made files' chains and folders, a volume's together: one pass over its FAT.
    std::map<char, std::vector<DosPath>> paths;
    for (const MadeFile& made : madeFiles_) paths[made.letter].push_back(made.path);
    for (const auto& [letter, made] : paths) {
        FatVolume* volume = volumeOf(letter);
        if (!volume) return lastError_;
        if (const int error = volume->check(made); error != 0) return error;
    }
    std::string piece;
    for (const MadeFile& made : madeFiles_) {
        FatVolume* volume = volumeOf(made.letter);
        if (!volume) return lastError_;
        FatEntry entry;
        if (const int error = volume->find(made.path, entry); error != 0) return error;
        if (entry.size != made.length) {
            same = false;
            continue;
        }
        for (std::uint32_t at = 0; at < made.length; at += kPiece) {
            piece.assign(std::min(kPiece, made.length - at), '\0');
            std::size_t got = 0;
            if (const int error = volume->read(made.path, at, piece.data(), piece.size(), got); error != 0) return error;
            for (std::size_t done = 0; done < got; done += kChecked) {
                const std::size_t sector = (at + done) / kChecked;
                if (crc32(std::string_view(piece).substr(done, std::min<std::size_t>(kChecked, got - done))) != made.checksums[sector]) {
                    same = false;
                }
            }
            if (got != piece.size()) same = false;
        }
    }
    return 0;
}

int DiskImagePlatform::commit() {
    report_ = {};
    if (!changes_) return 0;  // nothing of the image was read, so nothing changed
    // A break waits until the commit has ended, whichever way, so that the run's last
    // words tell how it left the image.
    const HeldBreaks held(services_.breaks);
    const auto letGo = [this] {
        // Either way a second call commits nothing: the image holds the changes, or it is as
        // it was and what held them is gone.
        changes_->clear();
        volumes_.clear();
        madeFiles_.clear();
    };
    // A program that opened the image since the run began is seen again here, before the
    // image is written (qemu-nbd's own open file cannot be told from another's, so an image
    // it serves is judged at the start alone).
    if (!qemuDevice_ && !changes_->empty()) {
        OtherOpener who;
        if (services_.files.openElsewhere(*image_, who) == EBUSY) {
            letGo();
            report_ = imageReport(ImageEvent::OpenedElsewhere, imagePath_);
            report_.detail = who.program;
            report_.number = static_cast<std::uint64_t>(who.process);
            return EBUSY;
        }
    }
    const CommitTarget target{services_.files, *image_, *changes_, imagePath_, journalPath_, journalImage()};
    const int error = commitToImage(target, heldTables(), [this](bool& same) { return readBackMadeFiles(same); }, report_);
    letGo();
    return error;
}

int DiskImagePlatform::commitHeldChanges() {
    if (const int error = commit(); error != 0) {
        lastError_ = error;
        return -1;
    }
    return 0;
}

int DiskImagePlatform::finish(ImageReports& said) {
    const int error = commit();
    if (report_) said.push_back(takeReport());
    return error;
}

}  // namespace kedro

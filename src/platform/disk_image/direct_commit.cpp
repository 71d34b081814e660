/*
 * Writes the working copy's changed ranges straight into the image, with the old bytes held in
 * memory as the way back. commitDirectly reads every original before its first write, then copies,
 * flushes and only at the end tells the copy that the changes are committed; a failed copy or
 * flush goes through putBack.
 */
#include "platform/disk_image/direct_commit.h"

#include <algorithm>

namespace kedro {

namespace {

constexpr std::uint64_t kChunk = 1 << 20;

// The range's bytes from the working copy into the image, a chunk at a time.
bool copyRange(BlockDevice& image, WorkingCopy& copy, const ImageChange& change, int& error) {
    std::vector<char> buffer;
    // A change of 2.5 MiB takes three rounds: 1 MiB, 1 MiB and 512 KiB. kChunk is a whole number
    // of sectors, so a range aligned to sectors stays aligned in each round.
    for (std::uint64_t at = change.offset; at < change.offset + change.length;) {
        const std::uint64_t count = std::min(change.offset + change.length - at, kChunk);
        buffer.resize(count);
        if (copy.readBack(at, buffer.data(), count) != 0) {
            error = copy.lastError();
            return false;
        }
        if (image.write(at, buffer.data(), count) != 0) {
            error = image.lastError();
            return false;
        }
        at += count;
    }
    return true;
}

struct Original {
    std::uint64_t offset;
    std::vector<char> bytes;
};

void putBack(BlockDevice& image, const std::vector<Original>& originals) {
    for (const Original& original : originals) image.write(original.offset, original.bytes.data(), original.bytes.size());
    image.flush();
}

}  // namespace

int commitDirectly(BlockDevice& image, WorkingCopy& copy, int& error) {
    std::vector<ImageChange> changes;
    if (copy.changes(changes) != 0) {
        error = copy.lastError();
        return -1;
    }
    // With nothing changed, the image is neither read, written nor flushed.
    if (changes.empty()) return 0;
    // Every range is put back on failure, a free cluster's too: a half-written image is none.
    std::vector<Original> originals;
    for (const ImageChange& change : changes) {
        Original original{change.offset, std::vector<char>(change.length)};
        if (image.read(change.offset, original.bytes.data(), change.length) != 0) {
            error = image.lastError();
            return -1;
        }
        originals.push_back(std::move(original));
    }
    for (const ImageChange& change : changes) {
        if (!copyRange(image, copy, change, error)) {
            // Ranges not reached yet are put back too, which rewrites the bytes they already hold.
            putBack(image, originals);
            return -1;
        }
    }
    if (image.flush() != 0) {
        error = image.lastError();
        putBack(image, originals);
        return -1;
    }
    copy.committed(changes);
    return 0;
}

}  // namespace kedro

/*
 * Presents two open inputs as one file and writes it to the target in order. Positions below
 * loaderLength_ come from the loader file, later ones from the server file starting at tailStart_,
 * and the job's info record is laid over whatever the loader holds there. Reads may go to any
 * position between writes, because they touch only the input handles. The write and copy methods
 * share written_, the target position reached so far, and go on from it until startOver puts it
 * back to zero. The end of each part is checked before the next begins, so a failure is reported
 * against the right input.
 */
#include "swap/new_file.h"
#include "checks/shown_path.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kedro {

namespace {

// Platform::copyRange takes a signed 32-bit count, and this limit stays inside it.
constexpr std::uint32_t kLargestSystemCopy = 1U << 30;

// A used-up quota counts as a full disk; EDQUOT is tested only where the system defines it.
bool isDiskFull(int error) {
#ifdef EDQUOT
    if (error == EDQUOT) return true;
#endif
    return error == ENOSPC;
}

}  // namespace

// With a loader of 1000 bytes, a server file of 5000 and an OS image at 800, the length is 1000 +
// (5000 - 800) = 5200. The subtraction is unsigned, so the offset must not exceed the server
// length. length_ is computed from the two members before it, which must stay declared ahead of
// it.
NewFile::NewFile(Run& run)
    : run_(run),
      loaderLength_(static_cast<std::uint32_t>(run.job.loaderLength)),
      tailStart_(run.job.serverInfo.osImageOffset()),
      length_(loaderLength_ + (static_cast<std::uint32_t>(run.job.serverLength) - tailStart_)) {}

// The count is cut at the file's end, and a read that starts there gives 0. Each round of the
// outer loop stays within one input, so a request across the boundary takes two rounds.
std::int64_t NewFile::read(std::uint32_t at, std::uint8_t* into, std::uint32_t count) {
    Platform& platform = run_.platform;
    if (at >= length_) return 0;
    count = std::min(count, length_ - at);
    std::uint32_t done = 0;
    while (done < count) {
        const std::uint32_t position = at + done;
        const bool inLoader = position < loaderLength_;
        const Handle source = inLoader ? run_.job.loaderHandle : run_.job.serverHandle;
        const std::uint32_t partEnd = inLoader ? loaderLength_ : length_;
        // With a loader of 1000 bytes and a tail starting at 800, position 1200 is byte 800 + 200
        // = 1000 of the server file.
        const std::uint32_t from = inLoader ? position : tailStart_ + (position - loaderLength_);
        const auto want = static_cast<std::int32_t>(std::min(count - done, partEnd - position));
        // Noted before the seek, so that a request spanning both parts blames the input that
        // failed, not the one it began in.
        failedAt_ = position;
        if (platform.seek(source, from) < 0) return -1;
        std::int32_t got = 0;
        while (got < want) {
            const std::int32_t n = platform.read(source, into + done + got, want - got);
            if (n < 0) return -1;
            if (n == 0) {
                // The input is shorter than when it was measured.
                readEndedEarly_ = true;
                return -1;
            }
            got += n;
        }
        done += static_cast<std::uint32_t>(got);
    }
    // The loader's info record, with its new positions, lies in the loader's first block.
    const std::uint32_t recordAt = static_cast<std::uint32_t>(run_.job.loaderInfoPos);
    const auto& record = run_.job.loaderInfo.bytes;
    const std::uint32_t recordEnd = recordAt + static_cast<std::uint32_t>(record.size());
    // Only the overlap of request and record is replaced. For a record at 100 to 150 and a read of
    // 100 bytes at 120, the 30 bytes from record offset 20 go to the start of `into`. Without
    // overlap, `from` is not below `to` and nothing is copied.
    const std::uint32_t from = std::max(at, recordAt);
    const std::uint32_t to = std::min(at + count, recordEnd);
    if (from < to) std::memcpy(into + (from - at), record.data() + (from - recordAt), to - from);
    return count;
}

// The result is false every time, so callers can return it directly. `at` decides which input the
// message names.
bool NewFile::failed(std::uint32_t at, const std::string& reason) {
    const SwapJob& job = run_.job;
    if (at < loaderLength_) {
        run_.print("\a\n\n  Error copying Loader file " + shownPath(job.loaderPath) + " to target file " + shownPath(job.targetPath) + " : " +
                   reason);
    } else {
        run_.print("\a\n\n  Error copying Server file to target file " + shownPath(job.targetPath) + " : " + reason);
    }
    return false;
}

bool NewFile::readForCopy(std::uint32_t at, std::uint8_t* into, std::uint32_t count) {
    readEndedEarly_ = false;
    if (read(at, into, count) >= 0) return true;
    // An input that ends early sets no system error, so EIO supplies the text.
    return failed(failedAt_, (readEndedEarly_ ? errorTextFor(EIO) : run_.platform.errorText()) + "\n");
}

bool NewFile::endsAt(std::uint32_t end) {
    // The target's position must be where the part's bytes end; short of it, the disk
    // filled up while the last bytes were on their way.
    const std::int32_t position = run_.platform.position(run_.job.targetHandle);
    // `end` itself already belongs to the next part; `end - 1` names the part that finishes here.
    if (position < 0) return failed(end - 1, run_.platform.errorText() + "\n");
    if (static_cast<std::uint32_t>(position) != end) return failed(end - 1, "Out of disk space\n");
    return true;
}

bool NewFile::write(const std::uint8_t* bytes, std::uint32_t count) {
    Platform& platform = run_.platform;
    while (count > 0) {
        // A write never carries bytes of both parts, so that its failure is one part's.
        const std::uint32_t partEnd = written_ < loaderLength_ ? loaderLength_ : length_;
        const std::uint32_t n = std::min(count, partEnd - written_);
        const std::int32_t put = platform.write(run_.job.targetHandle, bytes, static_cast<std::int32_t>(n));
        if (put < 0) return failed(written_, platform.errorText() + "\n");
        if (static_cast<std::uint32_t>(put) != n) return failed(written_, "Out of disk space\n");
        written_ += n;
        bytes += n;
        count -= n;
        // Checked before the first server byte goes out, while a shortage can still be put down to
        // the loader part.
        if (written_ == loaderLength_ && !endsAt(loaderLength_)) return false;
    }
    return true;
}

// `end` must not pass the current part, since the source is chosen once. True does not mean
// finished: after a fallback written_ may still be short of `end`, and the caller must compare
// them.
bool NewFile::copyStretch(std::uint32_t end) {
    Platform& platform = run_.platform;
    const bool inLoader = written_ < loaderLength_;
    const Handle source = inLoader ? run_.job.loaderHandle : run_.job.serverHandle;
    const std::uint32_t from = inLoader ? written_ : tailStart_ + (written_ - loaderLength_);
    if (platform.seek(source, from) < 0) return failed(written_, platform.errorText() + "\n");
    while (written_ < end) {
        const std::uint32_t want = std::min(end - written_, kLargestSystemCopy);
        const std::int32_t n = platform.copyRange(source, run_.job.targetHandle, static_cast<std::int32_t>(want));
        if (n < 0 && copiesByReadAndWrite(platform.lastError()) && systemCopies_) {
            // Across file systems, or where the system has no such copy: by read and write
            // from here on; what was copied stays.
            systemCopies_ = false;
            return true;
        }
        if (n < 0 && isDiskFull(platform.lastError())) {
            return failed(written_, "Out of disk space\n");
        }
        if (n < 0) return failed(written_, platform.errorText() + "\n");
        // Without this test, a copy that makes no progress would repeat forever.
        if (n == 0) return failed(written_, errorTextFor(EIO) + "\n");  // the input ends too soon
        // A short copy is no failure: the rest follows.
        written_ += static_cast<std::uint32_t>(n);
    }
    return true;
}

// Bytes before the record's end go through `buffer`, where readForCopy puts the record in. The
// buffer must not be empty, or the loop would not advance.
bool NewFile::copyUpTo(std::uint32_t end, std::vector<std::uint8_t>& buffer) {
    const std::uint32_t recordEnd =
        static_cast<std::uint32_t>(run_.job.loaderInfoPos) + static_cast<std::uint32_t>(run_.job.loaderInfo.bytes.size());
    while (written_ < end) {
        const std::uint32_t partEnd = written_ < loaderLength_ ? loaderLength_ : length_;
        const std::uint32_t stretchEnd = std::min(end, partEnd);
        // The info record is new bytes: it never goes by the system's copy.
        if (systemCopies_ && written_ >= recordEnd) {
            if (!copyStretch(stretchEnd)) return false;
            // When the system copy gave up partway, control falls through and the buffer takes the
            // rest from written_.
            if (written_ == stretchEnd) {
                if (written_ == loaderLength_ && !endsAt(loaderLength_)) return false;
                continue;
            }
        }
        const auto n = std::min(stretchEnd - written_, static_cast<std::uint32_t>(buffer.size()));
        if (!readForCopy(written_, buffer.data(), n) || !write(buffer.data(), n)) return false;
    }
    return true;
}

// The loader part's end was checked on the way, so only the whole length is left.
bool NewFile::finish() { return endsAt(length_); }

// The target is not shortened here; later writes go over the old bytes. systemCopies_ keeps its
// value, so a system copy already refused is not tried again.
bool NewFile::startOver() {
    if (run_.platform.seek(run_.job.targetHandle, 0) < 0) return failed(0, run_.platform.errorText() + "\n");
    written_ = 0;
    return true;
}

}  // namespace kedro

// An open file on Linux, read and written at its own position with positioned
// system calls: reads come from a block read ahead, whole chunks written in a row are
// gathered and handed to the system in large blocks, and small writes over bytes of the
// block read ahead (links of a chain) go back with the block. Small copies in small
// chunks then cost about what one large copy costs.
//
// Every call gives 0 or an error number (errno's), with a count or a position as an
// out-value. A full disk (ENOSPC, EDQUOT) met by a write fails only that write: what did not
// fit is dropped and the next write tries again. Any other write error, a full disk met by
// the block read ahead going back (its bytes are lost) or by a read writing out what was
// gathered, fails the file for good: failure() then tells it, and every write gives it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/linux/system_calls.h"

namespace kedro {

// Whether `error` is a full disk (or this user's quota).
bool isDiskFull(int error);

class LinuxFile {
public:
    LinuxFile(SystemCalls& calls, int fd) : calls_(&calls), fd_(fd) {}

    // 0 with the bytes read in `got` (0 at the end of the file), or the error.
    int read(char* data, std::int32_t count, std::int32_t& got);
    // 0 with all `count` bytes taken (gathered ones count as taken); a full disk's error with
    // `written` the bytes of this call that reached the file; or the file's failure.
    int write(const char* data, std::int32_t count, std::int32_t& written);
    void seek(std::uint32_t position) { position_ = position; }
    // Up to `count` bytes of `source` from its position to this file's, inside the kernel:
    // 0 with the count in `copied` (0 at the source's end), or the error.
    int copyFrom(LinuxFile& source, std::int32_t count, std::int32_t& copied);
    // Writes out what is gathered first: 0 with the position in `at`, after a full disk where
    // the written bytes end; or the error of a failed file.
    int position(std::int64_t& at);
    // Everything written so far onto stable storage: 0, or the error (a full disk's too).
    int sync();
    // What is gathered and what was written over the block read ahead go out: 0, a full
    // disk's error, or the failure.
    int writeOut();
    // The error that failed this file's writes for good, 0 while none: it tells a full disk's
    // error that fails nothing from one that failed the file.
    int failure() const { return writeFailure_; }

private:
    int writeOutGathered();  // 0, a full disk's error, or the failure
    int writeBackBlock();    // 0 sent back (or nothing to send), or the failure of the file
    void updateReadAhead(const char* data, std::size_t size, off_t at);
    // Straight to the file: as write() gives it.
    int writeLargeBlock(const char* data, std::size_t size, std::int32_t& written);

    SystemCalls* calls_;
    int fd_;
    int writeFailure_ = 0;  // the error of a held-back write that did not reach the file; 0 while none
    off_t position_ = 0;
    std::vector<char> ahead_;
    off_t aheadStart_ = 0;
    std::size_t aheadSize_ = 0;
    std::size_t dirtyFrom_ = 0, dirtyTo_ = 0;  // written over in the block, not yet in the file
    std::vector<char> gathered_;
    off_t gatheredStart_ = 0;
};

}  // namespace kedro

// An open file on Linux, read and written at its own position with positioned
// system calls: reads come from a block read ahead, whole chunks written in a row are
// gathered and handed to the system in large blocks, and small writes over bytes of the
// block read ahead (links of a chain) go back with the block. Small copies in small
// chunks then cost about what one large copy costs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/linux/system_calls.h"

namespace kedro {

class LinuxFile {
public:
    LinuxFile(SystemCalls& calls, int fd) : calls_(&calls), fd_(fd) {}

    // Bytes read, 0 at the end of the file, -1 with `error` set on failure.
    std::int32_t read(char* data, std::int32_t count, int& error);
    // Bytes of this call that reached the file (all of them while gathered), fewer when
    // the disk is full (with `error` set), -1 with `error` set on failure.
    std::int32_t write(const char* data, std::int32_t count, int& error);
    void seek(std::uint32_t position) { position_ = position; }
    // Up to `count` bytes of `source` from its position to this file's, inside the kernel:
    // the count copied (0 at the source's end), or -1 with `error` set.
    std::int32_t copyFrom(LinuxFile& source, std::int32_t count, int& error);
    // Writes out what is gathered first; after a full disk, where the written bytes end.
    std::int64_t position(int& error);
    // Everything written so far onto stable storage.
    int sync(int& error);
    // What is gathered and what was written over the block read ahead go out:
    // 1 all of it, 0 the disk is full, -1 failure.
    int writeOut(int& error);

private:
    int writeOutGathered(int& error);  // 1 all of it, 0 the disk is full, -1 failure
    int writeBackBlock(int& error);    // 1 sent back (or nothing to send), -1 the file has failed
    void updateReadAhead(const char* data, std::size_t size, off_t at);
    std::int32_t writeLargeBlock(const char* data, std::size_t size, int& error);  // straight to the file

    int failed(int& error) const;  // gives -1 with the kept failure, if there is one

    SystemCalls* calls_;
    int fd_;
    int writeFailure_ = 0;  // the error of a held-back write that did not reach the file
    off_t position_ = 0;
    std::vector<char> ahead_;
    off_t aheadStart_ = 0;
    std::size_t aheadSize_ = 0;
    std::size_t dirtyFrom_ = 0, dirtyTo_ = 0;  // written over in the block, not yet in the file
    std::vector<char> gathered_;
    off_t gatheredStart_ = 0;
};

}  // namespace kedro

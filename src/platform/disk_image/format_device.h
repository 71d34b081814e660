// The disk of an image file read and written in this process, on the host file's seam: a raw
// image, a fixed VHD, a dynamic VHD and a VDI (fixed or dynamic). Data goes to the file at
// once; what the format keeps about its blocks (a block table's entries, VDI's count of
// blocks, a VHD block's bitmap of sectors) is held in memory, seen by every read, until the
// commit writes it under its journal.
//
// A block that has none is placed where a crash before the commit leaves a valid image with
// unused space at its end: a dynamic VHD's footer first moves to the new end and the block
// takes its place; a VDI's block is appended past the blocks its header counts.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/host_file.h"

namespace kedro {

// Bytes at a position of the image file.
struct FileRange {
    std::uint64_t offset = 0;
    std::string bytes;
    bool operator==(const FileRange&) const = default;
};

// Why an image's headers do not make a valid image of its format.
enum class FormatProblem {
    None,
    CutShort,           // "cut short"
    Signature,          // "its signature is wrong"
    FooterChecksum,     // "its footer's checksum fails"
    FooterCopyDiffers,  // "its footer's copy at the start differs from its footer"
    HeaderChecksum,     // "its dynamic header's checksum fails"
    Version,            // "its version is not known"
    DiskType,           // "its disk type is not one kedro reads"
    Sizes,              // "its sizes do not add up"
    TablePastEnd,       // "its block table runs past the file's end"
    BlockPastEnd,       // "a block entry points past the file's end"
    BlockOverlaps,      // "a block entry overlaps its tables or another block"
    BlockCount,         // "its count of blocks does not match its block table"
};
// An opening's refusal: `problem` told, EINVAL given.
inline int refusal(FormatProblem& problem, FormatProblem why) {
    problem = why;
    return EINVAL;
}

class FormatDevice : public BlockDevice {
public:
    std::uint64_t size() const override { return size_; }
    int flush() override;

    // The format's own bytes that this run changed, as the commit writes them (whole
    // 512-byte units of the file where the format's layout allows); the file keeps its old
    // bytes there until writeHeldTables().
    virtual std::vector<FileRange> heldTableWrites() const { return {}; }
    // The same ranges with the bytes the file held there when it was opened.
    virtual std::vector<FileRange> originalsOfHeldTables() const { return {}; }
    // heldTableWrites() written to the file (not flushed): 0 or an error number.
    int writeHeldTables();
    // What puts the file's end back after it is cut to lengthWhenOpened(): a VHD's footer.
    virtual std::vector<FileRange> endWhenOpened() const { return {}; }
    std::uint64_t lengthWhenOpened() const { return lengthWhenOpened_; }
    // The file was put back as it was opened: nothing is held any more.
    virtual void forgetHeld() {}
    // The format's own identity: a VHD's unique id, a VDI's image UUID; empty for a raw image.
    virtual std::string identity() const { return {}; }

protected:
    FormatDevice(HostFile& file, std::uint64_t size, std::uint64_t lengthWhenOpened, bool readOnly)
        : file_(file), size_(size), lengthWhenOpened_(lengthWhenOpened), readOnly_(readOnly) {}
    // 0 where a read or write of `count` bytes at `offset` is whole sectors of the disk (and a
    // write is allowed); else the error number.
    int checkRequest(std::uint64_t offset, std::size_t count, bool writing) const;

    HostFile& file_;

private:
    std::uint64_t size_;
    std::uint64_t lengthWhenOpened_;
    bool readOnly_;
};

// The disk of `file` in `format` (as imageFormatOf() told it; only the formats it serves with
// no driver). 0 with `device` set; else an error number of the file, or EINVAL with `problem`
// telling why the image is not valid (word the message from `problem`, never from the number).
int openFormatDevice(HostFile& file, const ImageFormat& format, bool readOnly, std::unique_ptr<FormatDevice>& device,
                     FormatProblem& problem);

// A recovery's put-back of an image: `originals` written, the file cut to `length`, `end`
// written. 0 or an error number.
int putBackFormat(HostFile& file, const std::vector<FileRange>& originals, std::uint64_t length,
                  const std::vector<FileRange>& end);

}  // namespace kedro

#include "platform/disk_image/layout_probe.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/platform.h"

namespace kedro {

namespace {

// What a probe reads: the partition tables (an MBR, or a GPT's header and entries) in the
// first MiB and a GPT's copy at the end; each partition's boot sector, FSInfo and the start
// of its first FAT in its first 64 KiB; and the chain of a DOS extended partition, one
// table a link.
constexpr std::uint64_t kTableArea = 1 << 20;
constexpr std::uint64_t kPartitionHead = 64 << 10;
constexpr int kLongestChain = 128;  // logical drives; a chain that loops ends here

bool isExtended(unsigned char type) { return type == 0x05 || type == 0x0F || type == 0x85; }

std::uint32_t littleEndianAt(const std::vector<char>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at + 4; i-- > at;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

struct TableEntry {
    unsigned char type = 0;
    std::uint64_t start = 0;  // in sectors, from where the table's own rule counts
};

// The sectors of the device copied into the file open as `fd`, at the same offsets.
class SparseCopy {
public:
    SparseCopy(BlockDevice& device, int fd, SystemCalls& calls) : device_(device), fd_(fd), calls_(calls) {}

    // The whole sectors of [offset, offset + length) that the disk has.
    bool fill(std::uint64_t offset, std::uint64_t length) {
        const std::uint64_t size = device_.size();
        if (offset >= size || error_ != 0) return error_ == 0;
        const std::uint64_t end = std::min(size, offset + length);
        std::vector<char> bytes(end - offset);
        if (device_.read(offset, bytes.data(), bytes.size()) != 0) return fail(device_.lastError());
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = calls_.pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n <= 0) return fail(n < 0 ? errno : ENOSPC);
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The four entries of the DOS table in sector `sector`; none when it holds none.
    std::vector<TableEntry> tableAt(std::uint64_t sector) {
        std::vector<char> bytes(BlockDevice::kSectorSize);
        const std::uint64_t offset = sector * BlockDevice::kSectorSize;
        if (offset >= device_.size() || device_.read(offset, bytes.data(), bytes.size()) != 0) return {};
        if (static_cast<unsigned char>(bytes[510]) != 0x55 || static_cast<unsigned char>(bytes[511]) != 0xAA) return {};
        std::vector<TableEntry> entries;
        for (std::size_t at = 446; at < 510; at += 16) {
            entries.push_back(TableEntry{static_cast<unsigned char>(bytes[at + 4]), littleEndianAt(bytes, at + 8)});
        }
        return entries;
    }

    int error() const { return error_; }

private:
    bool fail(int errorNumber) {
        error_ = errorNumber;
        return false;
    }

    BlockDevice& device_;
    int fd_;
    SystemCalls& calls_;
    int error_ = 0;
};

// The tables of an extended partition at `first`: each links to the next, counted from the
// first; each logical drive is counted from its own table.
void fillChain(SparseCopy& copy, std::uint64_t first) {
    std::uint64_t table = first;
    for (int n = 0; n < kLongestChain; ++n) {
        if (!copy.fill(table * BlockDevice::kSectorSize, kPartitionHead)) return;
        const std::vector<TableEntry> entries = copy.tableAt(table);
        if (entries.empty()) return;
        if (entries[0].type != 0) copy.fill((table + entries[0].start) * BlockDevice::kSectorSize, kPartitionHead);
        if (!isExtended(entries[1].type) || entries[1].start == 0) return;
        table = first + entries[1].start;
    }
}

void fillWhatProbesRead(SparseCopy& copy, std::uint64_t size) {
    copy.fill(0, kTableArea);
    copy.fill(size - std::min(size, kPartitionHead), kPartitionHead);
    for (const TableEntry& entry : copy.tableAt(0)) {
        if (entry.type == 0 || entry.start == 0) continue;
        if (isExtended(entry.type)) {
            fillChain(copy, entry.start);
        } else {
            copy.fill(entry.start * BlockDevice::kSectorSize, kPartitionHead);
        }
    }
}

}  // namespace

DiskLayout layoutThrough(BlockDevice& device, const std::string& probePath, SystemCalls& calls) {
    DiskLayout layout;
    const int fd = calls.open(probePath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        layout.error = errorTextFor(errno);
        return layout;
    }
    SparseCopy copy(device, fd, calls);
    fillWhatProbesRead(copy, device.size());
    if (copy.error() != 0) {
        layout.error = errorTextFor(copy.error());
    } else {
        layout = diskLayoutOf(fd, device.size());
    }
    calls.close(fd);
    calls.unlink(probePath.c_str());
    return layout;
}

}  // namespace kedro

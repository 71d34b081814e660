// What an exchange changes on the disk of an image, kept apart until the commit.
//
// Two kinds of write, told apart by what a crash may leave:
// - Data: the new file's bytes, into clusters that every FAT copy marks free. They go to the
//   device at once (a crash leaves bytes only in free clusters); only each sector's checksum
//   is kept, for the journal and the read back.
// - Metadata: FAT sectors of every copy, FSInfo, folder sectors. They are held in memory,
//   which every read here sees first, and reach the device only in the commit, under the
//   journal. A sector held that lay in a free cluster (a folder's new cluster) needs no
//   original in the journal.
//
// The calling sequence:
//
// - Make one over the disk's BlockDevice; the FAT volumes of the disk are opened on it.
// - read() as often as wanted: the held sectors stand in for the device's.
// - A change of several holds and writes, whole or not at all: beginChange(), then hold()
//   and writeData() (the FAT volume's calls make them), then keep() where the change is
//   done, or takeBack() where it failed: every sector held since is as it was, every
//   checksum as it was, the runs as long as they were. changedSinceBegin() tells whether
//   there was anything to take back. A hold or write outside beginChange() is kept at once.
// - The commit, by the caller (image_commit.h): a journal made of held() (with each sector's
//   original read from the device, where wasInUse) and of dataRuns()' checksums, then held()
//   written to the device, then clear(). A run that fails lets its changes go with clear()
//   alone: the device is as it was but for free clusters.
//
// The states:
// - Empty: nothing held or written (empty()); the start, and after clear().
// - Holding: changes held and data written, kept.
// - Noting: between beginChange() and keep() or takeBack(); what stood before is noted.
//
// Offsets and counts are bytes of the virtual disk; data writes are whole 512-byte sectors.
// Every call that can fail gives 0 or an error number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"

namespace kedro {

class DiskChanges {
public:
    static constexpr std::uint64_t kSector = BlockDevice::kSectorSize;

    struct HeldSector {
        std::string bytes;       // kSector of them, as the commit writes them
        bool wasInUse = true;    // false: the sector lay in a free cluster, no original needed
    };
    // A run of data sectors written one after another, and each sector's CRC-32.
    struct DataRun {
        std::uint64_t offset = 0;
        std::vector<std::uint32_t> checksums;
        std::uint64_t end() const { return offset + checksums.size() * kSector; }
    };

    explicit DiskChanges(BlockDevice& device) : device_(device) {}

    // `count` bytes from `offset`, the held sectors in place of the device's.
    int read(std::uint64_t offset, void* buffer, std::size_t count);
    // Bytes of metadata held from `offset` (any part of a sector: the rest of the sector is
    // read first). `wasInUse` false only where the whole sector lay in a free cluster. A
    // sector written as data is never held (EINVAL).
    int hold(std::uint64_t offset, const void* bytes, std::size_t count, bool wasInUse = true);
    // Whole sectors of data written to the device now, their checksums kept. A sector that is
    // held as metadata is never written as data (EINVAL).
    int writeData(std::uint64_t offset, const void* bytes, std::size_t count);

    const std::map<std::uint64_t, HeldSector>& held() const { return held_; }
    const std::vector<DataRun>& dataRuns() const { return data_; }
    bool empty() const { return held_.empty() && data_.empty(); }
    // A change made of several holds and writes, had whole or not at all: from beginChange()
    // on, what they change here is noted; takeBack() puts all of it back (the data already on
    // the device lies in clusters still free), keep() lets the notes go.
    void beginChange();
    void takeBack();
    void keep();
    bool changedSinceBegin() const;  // anything held or written since beginChange()

    // Everything held and remembered let go: the commit wrote it, or the run failed and the
    // device is as it was but for free clusters.
    void clear();

    BlockDevice& device() { return device_; }

private:
    int overlay(std::uint64_t offset, char* out, std::size_t count) const;  // the held sectors laid over a read

    BlockDevice& device_;
    std::map<std::uint64_t, HeldSector> held_;
    std::vector<DataRun> data_;
    // What stood before the change begun: each sector held since, as it was (none: not
    // held); the runs' count and the last one's length; each checksum written over.
    bool noting_ = false;
    std::map<std::uint64_t, std::optional<HeldSector>> heldBefore_;
    std::size_t runsBefore_ = 0, lastRunBefore_ = 0;
    struct OldChecksum {
        std::size_t run, index;
        std::uint32_t checksum;
    };
    std::vector<OldChecksum> checksumsBefore_;
};

}  // namespace kedro

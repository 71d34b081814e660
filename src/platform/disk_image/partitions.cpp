#include "platform/disk_image/partitions.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/disk_image/blkid_library.h"
#include "platform/disk_image/loaded_library.h"
#include "platform/platform.h"

namespace kedro {

namespace {

struct ProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid().freeProbe(probe); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// The FAT type of the volume at `offset`, or empty when it holds no FAT file system.
std::string fatTypeAt(int fd, std::uint64_t offset, std::uint64_t length) {
    Probe probe(blkid().newProbe());
    if (!probe || blkid().setDevice(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                         static_cast<blkid_loff_t>(length)) != 0) {
        return {};
    }
    blkid().enablePartitions(probe.get(), 0);
    blkid().enableSuperblocks(probe.get(), 1);
    blkid().setSuperblocksFlags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    if (blkid().doSafeProbe(probe.get()) != 0) return {};
    const char* type = nullptr;
    if (blkid().lookupValue(probe.get(), "TYPE", &type, nullptr) != 0 || std::strcmp(type, "vfat") != 0) return {};
    const char* version = nullptr;
    if (blkid().lookupValue(probe.get(), "VERSION", &version, nullptr) != 0) return "FAT";
    return version;
}

}  // namespace

std::vector<FatDrive> drivesOf(const std::vector<Partition>& partitions) {
    // DOS letters: the first primary FAT, the logical drives, then the other primaries. A
    // partition DOS cannot read gets no letter, and leaves none free.
    std::vector<const Partition*> order;
    const Partition* first = nullptr;
    for (const Partition& p : partitions) {
        if (!p.logical && !p.fatType.empty()) {
            first = &p;
            break;
        }
    }
    if (first) order.push_back(first);
    for (const Partition& p : partitions) {
        if (p.logical) order.push_back(&p);
    }
    for (const Partition& p : partitions) {
        if (!p.logical && &p != first) order.push_back(&p);
    }
    std::vector<FatDrive> drives;
    char letter = 'C';
    for (const Partition* p : order) {
        if (!p->fatType.empty()) drives.push_back(FatDrive{letter++, p->start, p->size, p->fatType});
    }
    return drives;
}

namespace {

// The partitions the probe's table lists, each probed for a FAT file system.
std::vector<Partition> partitionsOf(int fd, blkid_partlist list) {
    std::vector<Partition> partitions;
    const int count = blkid().partitionCount(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid().partitionAt(list, i);
        if (blkid().isExtended(part)) continue;
        Partition p;
        p.start = static_cast<std::uint64_t>(blkid().partitionStart(part));
        p.size = static_cast<std::uint64_t>(blkid().partitionSize(part));
        p.logical = blkid().isLogical(part) != 0;
        p.fatType = fatTypeAt(fd, p.start * 512, p.size * 512);
        partitions.push_back(p);
    }
    return partitions;
}

}  // namespace

DiskLayout diskLayoutOf(int fd, std::uint64_t dataLength) {
    DiskLayout layout;
    if (!blkidLoad().loaded()) {
        layout.error = "libblkid.so.1 could not be loaded";
        return layout;
    }
    Probe probe(blkid().newProbe());
    errno = 0;
    if (!probe || blkid().setDevice(probe.get(), fd, 0, static_cast<blkid_loff_t>(dataLength)) != 0) {
        layout.error = errorTextFor(errno != 0 ? errno : EIO);
        return layout;
    }
    blkid().setSectorSize(probe.get(), 512);
    blkid().enablePartitions(probe.get(), 1);
    blkid().enableSuperblocks(probe.get(), 0);
    blkid_partlist list = blkid().getPartitions(probe.get());
    if (list && blkid().partitionCount(list) > 0) {
        layout.drives = drivesOf(partitionsOf(fd, list));
        return layout;
    }
    // No partition table: the whole image is one volume, if it is FAT.
    const std::string type = fatTypeAt(fd, 0, dataLength);
    if (!type.empty()) {
        const std::uint64_t sectors = dataLength / 512;
        layout.drives = {FatDrive{'A', 0, sectors, type}, FatDrive{'C', 0, sectors, type}};
    }
    return layout;
}

}  // namespace kedro

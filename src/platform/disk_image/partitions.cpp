#include "platform/disk_image/partitions.h"

#include <blkid/blkid.h>

#include <cstring>
#include <memory>

namespace kedro {

namespace {

struct ProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// The FAT type of the volume at `offset`, or empty when it holds no FAT file system.
std::string fatTypeAt(int fd, std::uint64_t offset, std::uint64_t length) {
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, static_cast<blkid_loff_t>(offset),
                                         static_cast<blkid_loff_t>(length)) != 0) {
        return {};
    }
    blkid_probe_enable_partitions(probe.get(), 0);
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    if (blkid_do_safeprobe(probe.get()) != 0) return {};
    const char* type = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) != 0 || std::strcmp(type, "vfat") != 0) return {};
    const char* version = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "VERSION", &version, nullptr) != 0) return "FAT";
    return version;
}

struct Partition {
    std::uint64_t start = 0, size = 0;
    bool logical = false;
    std::string fatType;
};

}  // namespace

DiskLayout diskLayoutOf(int fd, std::uint64_t dataLength) {
    DiskLayout layout;
    Probe probe(blkid_new_probe());
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, static_cast<blkid_loff_t>(dataLength)) != 0) {
        layout.error = "it cannot be probed";
        return layout;
    }
    blkid_probe_set_sectorsize(probe.get(), 512);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    const int count = list ? blkid_partlist_numof_partitions(list) : 0;
    if (count <= 0) {
        // No partition table: the whole image is one volume, if it is FAT.
        const std::string type = fatTypeAt(fd, 0, dataLength);
        if (!type.empty()) {
            const std::uint64_t sectors = dataLength / 512;
            layout.drives = {FatDrive{'A', 0, sectors, type}, FatDrive{'C', 0, sectors, type}};
        }
        return layout;
    }
    std::vector<Partition> primaries, logicals;
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        if (blkid_partition_is_extended(part)) continue;
        Partition p;
        p.start = static_cast<std::uint64_t>(blkid_partition_get_start(part));
        p.size = static_cast<std::uint64_t>(blkid_partition_get_size(part));
        p.logical = blkid_partition_is_logical(part) != 0;
        p.fatType = fatTypeAt(fd, p.start * 512, p.size * 512);
        (p.logical ? logicals : primaries).push_back(p);
    }
    // DOS letters: the first primary FAT, the logical drives, then the other primaries.
    std::vector<const Partition*> order;
    const Partition* first = nullptr;
    for (const Partition& p : primaries) {
        if (!p.fatType.empty()) {
            first = &p;
            break;
        }
    }
    if (first) order.push_back(first);
    for (const Partition& p : logicals) order.push_back(&p);
    for (const Partition& p : primaries) {
        if (&p != first) order.push_back(&p);
    }
    char letter = 'C';
    for (const Partition* p : order) {
        if (p->fatType.empty()) {
            // DOS gives no letter to a partition it cannot read; the letter stays free.
            continue;
        }
        layout.drives.push_back(FatDrive{letter++, p->start, p->size, p->fatType});
    }
    return layout;
}

}  // namespace kedro

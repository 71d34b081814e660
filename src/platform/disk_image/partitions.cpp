#include "platform/disk_image/partitions.h"

#include <blkid/blkid.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "platform/platform.h"

namespace kedro {

namespace {

struct ProbeDeleter {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeDeleter>;

// What the volume at `offset` holds: blkid's name for its file system and, for FAT, its
// type; both empty when it holds none that blkid knows.
struct FileSystem {
    std::string name, fatType;
};

FileSystem fileSystemAt(int fd, std::uint64_t offset, std::uint64_t length) {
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
    if (blkid_probe_lookup_value(probe.get(), "TYPE", &type, nullptr) != 0) return {};
    if (std::strcmp(type, "vfat") != 0) return {type, ""};
    const char* version = nullptr;
    if (blkid_probe_lookup_value(probe.get(), "VERSION", &version, nullptr) != 0) return {type, "FAT"};
    return {type, version};
}

bool isOneOf(unsigned type, std::initializer_list<unsigned> types) {
    for (unsigned each : types) {
        if (each == type) return true;
    }
    return false;
}

bool isDosType(unsigned type) { return isOneOf(type, {0x01, 0x04, 0x06, 0x0B, 0x0C, 0x0E}); }
bool isDosContainer(unsigned type) { return isOneOf(type, {0x05, 0x0F}); }
bool isHiddenType(unsigned type) { return isOneOf(type, {0x11, 0x14, 0x16, 0x1B, 0x1C, 0x1E}); }

// Whether DOS gives the partition a letter.
bool dosReads(const Partition& p) {
    return !p.fatType.empty() && isDosType(p.type) && (!p.logical || isDosContainer(p.containerType));
}

std::string typeNumber(unsigned type) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type);
    return text;
}

// Why DOS gives the partition no letter.
std::string whyNoDrive(const Partition& p) {
    if (p.fileSystem.empty()) return "not formatted";
    if (p.fatType.empty()) return "not FAT (" + p.fileSystem + ")";
    if (isHiddenType(p.type)) return "hidden " + p.fatType + " (type " + typeNumber(p.type) + ")";
    if (!isDosType(p.type)) return p.fatType + " in a partition of type " + typeNumber(p.type);
    if (p.logical && !isDosContainer(p.containerType)) {
        return p.fatType + " in an extended partition of type " + typeNumber(p.containerType);
    }
    return p.fatType + ", with no drive letter left";
}

}  // namespace

std::vector<FatDrive> drivesOf(const std::vector<Partition>& partitions) {
    // DOS letters: the first primary it reads, the logical drives, then the other
    // primaries. A partition DOS cannot read gets no letter, and leaves none free.
    std::vector<const Partition*> order;
    const Partition* first = nullptr;
    for (const Partition& p : partitions) {
        if (!p.logical && dosReads(p)) {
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
        if (dosReads(*p) && letter <= 'Z') drives.push_back(FatDrive{letter++, p->start, p->size, p->fatType, p->number});
    }
    return drives;
}

std::string partitionLines(const DiskLayout& layout) {
    std::string lines;
    for (const Partition& p : layout.partitions) {
        std::string shown;
        for (const FatDrive& drive : layout.drives) {
            if (drive.partition == p.number) shown = std::string("drive ") + drive.letter + ": (" + drive.fatType + ")";
        }
        lines += "  Partition " + std::to_string(p.number) + ": " + (shown.empty() ? whyNoDrive(p) : shown) + "\n";
    }
    return lines;
}

namespace {

// The type of the extended partition that holds the logical one starting at `start`: libblkid
// lists the logical ones in the disk's own table.
unsigned containerTypeOf(blkid_partlist list, std::uint64_t start) {
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        const auto from = static_cast<std::uint64_t>(blkid_partition_get_start(part));
        const auto size = static_cast<std::uint64_t>(blkid_partition_get_size(part));
        if (blkid_partition_is_extended(part) && start >= from && start - from < size) {
            return static_cast<unsigned>(blkid_partition_get_type(part));
        }
    }
    return 0;
}

// The partitions the probe's table lists, each with its type and the file system it holds.
std::vector<Partition> partitionsOf(int fd, blkid_partlist list) {
    std::vector<Partition> partitions;
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid_partlist_get_partition(list, i);
        if (blkid_partition_is_extended(part)) continue;
        Partition p;
        p.number = static_cast<unsigned>(blkid_partition_get_partno(part));
        p.start = static_cast<std::uint64_t>(blkid_partition_get_start(part));
        p.size = static_cast<std::uint64_t>(blkid_partition_get_size(part));
        p.logical = blkid_partition_is_logical(part) != 0;
        p.type = static_cast<unsigned>(blkid_partition_get_type(part));
        if (p.logical) p.containerType = containerTypeOf(list, p.start);
        const FileSystem held = fileSystemAt(fd, p.start * 512, p.size * 512);
        p.fileSystem = held.name;
        p.fatType = held.fatType;
        partitions.push_back(p);
    }
    return partitions;
}

}  // namespace

DiskLayout diskLayoutOf(int fd, std::uint64_t dataLength) {
    DiskLayout layout;
    Probe probe(blkid_new_probe());
    errno = 0;
    if (!probe || blkid_probe_set_device(probe.get(), fd, 0, static_cast<blkid_loff_t>(dataLength)) != 0) {
        layout.error = errorTextFor(errno != 0 ? errno : EIO);
        return layout;
    }
    blkid_probe_set_sectorsize(probe.get(), 512);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_probe_enable_superblocks(probe.get(), 0);
    blkid_partlist list = blkid_probe_get_partitions(probe.get());
    const blkid_parttable table = list ? blkid_partlist_get_table(list) : nullptr;
    if (table && std::strcmp(blkid_parttable_get_type(table), "gpt") == 0) {
        layout.gpt = true;
        return layout;
    }
    if (list && blkid_partlist_numof_partitions(list) > 0) {
        layout.partitions = partitionsOf(fd, list);
        layout.drives = drivesOf(layout.partitions);
        return layout;
    }
    // No partition table: the whole image is one volume, if it is FAT.
    const std::string type = fileSystemAt(fd, 0, dataLength).fatType;
    if (!type.empty()) {
        const std::uint64_t sectors = dataLength / 512;
        layout.drives = {FatDrive{'A', 0, sectors, type}, FatDrive{'C', 0, sectors, type}};
    }
    return layout;
}

}  // namespace kedro

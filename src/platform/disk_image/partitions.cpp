#include "platform/disk_image/partitions.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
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

// What the volume at `offset` holds: blkid's name for its file system and, for FAT, its
// type; both empty when it holds none that blkid knows.
struct FileSystem {
    std::string name, fatType;
};

FileSystem fileSystemAt(int fd, std::uint64_t offset, std::uint64_t length) {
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
    if (blkid().lookupValue(probe.get(), "TYPE", &type, nullptr) != 0) return {};
    if (std::strcmp(type, "vfat") != 0) return {type, ""};
    const char* version = nullptr;
    if (blkid().lookupValue(probe.get(), "VERSION", &version, nullptr) != 0) return {type, "FAT"};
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
    const int count = blkid().partitionCount(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid().partitionAt(list, i);
        const auto from = static_cast<std::uint64_t>(blkid().partitionStart(part));
        const auto size = static_cast<std::uint64_t>(blkid().partitionSize(part));
        if (blkid().isExtended(part) && start >= from && start - from < size) {
            return static_cast<unsigned>(blkid().partitionType(part));
        }
    }
    return 0;
}

// The partitions the probe's table lists, each with its type and the file system it holds.
std::vector<Partition> partitionsOf(int fd, blkid_partlist list) {
    std::vector<Partition> partitions;
    const int count = blkid().partitionCount(list);
    for (int i = 0; i < count; ++i) {
        blkid_partition part = blkid().partitionAt(list, i);
        if (blkid().isExtended(part)) continue;
        Partition p;
        p.number = static_cast<unsigned>(blkid().partitionNumber(part));
        p.start = static_cast<std::uint64_t>(blkid().partitionStart(part));
        p.size = static_cast<std::uint64_t>(blkid().partitionSize(part));
        p.logical = blkid().isLogical(part) != 0;
        p.type = static_cast<unsigned>(blkid().partitionType(part));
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
    const blkid_parttable table = list ? blkid().partitionTable(list) : nullptr;
    if (table && std::strcmp(blkid().tableType(table), "gpt") == 0) {
        layout.gpt = true;
        return layout;
    }
    if (list && blkid().partitionCount(list) > 0) {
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

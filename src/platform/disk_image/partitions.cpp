#include "platform/disk_image/partitions.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "platform/disk_image/file_system_kind.h"

namespace kedro {

namespace {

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

}  // namespace

NoDriveReason noDriveReason(const Partition& p) {
    if (p.fileSystem.empty()) return NoDriveReason::NotFormatted;
    if (p.fatType.empty()) return NoDriveReason::NotFat;
    if (isHiddenType(p.type)) return NoDriveReason::Hidden;
    if (!isDosType(p.type)) return NoDriveReason::OtherType;
    if (p.logical && !isDosContainer(p.containerType)) return NoDriveReason::OtherContainer;
    return NoDriveReason::NoLetterLeft;
}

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
        if (dosReads(*p) && letter <= 'Z') drives.push_back(FatDrive{letter++, p->start, p->size, p->fatType, p->number, p->damage});
    }
    return drives;
}

namespace {

// The file system of the volume of `sectors` at `firstSector`, and whether a FAT volume
// there counts more sectors than that: 0, or the device's error number.
int readVolume(BlockDevice& device, std::uint64_t firstSector, std::uint64_t sectors, FileSystemKind& kind, FatDamage& damage,
               FatDamage pastEnd) {
    std::uint8_t first[kFileSystemProbeBytes] = {};
    const std::uint64_t probed = std::min<std::uint64_t>(sectors, sizeof first / BlockDevice::kSectorSize);
    if (const int failed = device.read(firstSector * BlockDevice::kSectorSize, first, probed * BlockDevice::kSectorSize); failed != 0) return failed;
    kind = fileSystemOf(first);
    damage = kind.fatSectors > sectors ? pastEnd : FatDamage::None;
    return 0;
}

}  // namespace

int diskLayoutOf(BlockDevice& device, DiskLayout& result, LayoutProblem& problem) {
    result = DiskLayout{};
    problem = LayoutProblem::None;
    const std::uint64_t diskSectors = device.size() / BlockDevice::kSectorSize;
    if (diskSectors == 0) return 0;
    std::uint8_t first[BlockDevice::kSectorSize];
    if (const int failed = device.read(0, first, sizeof first); failed != 0) return failed;
    // A FAT boot sector ends in 55 AA as an MBR does, and some MBRs' code begins with a jump
    // as a boot sector's does. A superfloppy is told by both marks of FAT together: a boot
    // sector DOS would mount (jump, BPB, media byte) whose table slots hold no plausible
    // partition (mkfs.fat leaves them zeros or boot code). Where both a BPB and a plausible
    // table are found, the table wins: partitioning tools write a table over whatever was there.
    DiskLayout layout;
    if (isFatBootSector(first) && !holdsPlausibleTable(first, diskSectors)) {
        FileSystemKind kind;
        FatDamage damage = FatDamage::None;
        if (const int error = readVolume(device, 0, diskSectors, kind, damage, FatDamage::PastDiskEnd)) return error;
        layout.drives = {FatDrive{'A', 0, diskSectors, kind.fatType, 0, damage}, FatDrive{'C', 0, diskSectors, kind.fatType, 0, damage}};
        result = std::move(layout);
        return 0;
    }
    if (!looksLikeMbr(first)) return 0;  // neither a table nor FAT: nothing DOS reads
    PartitionTable table;
    if (const int error = partitionTableOf(device, first, table, problem)) return error;
    layout.gpt = table.gpt;
    for (const TableEntry& entry : table.entries) {
        Partition p;
        p.number = entry.number;
        p.start = entry.start;
        p.size = entry.size;
        p.logical = entry.logical;
        p.type = entry.type;
        p.containerType = entry.containerType;
        FileSystemKind kind;
        if (const int error = readVolume(device, p.start, p.size, kind, p.damage, FatDamage::PastPartitionEnd)) return error;
        p.fileSystem = kind.name;
        p.fatType = kind.fatType;
        layout.partitions.push_back(p);
    }
    layout.drives = drivesOf(layout.partitions);
    result = std::move(layout);
    return 0;
}

}  // namespace kedro

// The working copy on its own, over images that mkfs.fat and mtools made: where the parts of
// a volume lie, which sectors a fill takes from the image, and what a commit would write.
#include "platform/disk_image/working_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/disk_image/cluster_runs.h"
#include "platform/disk_image/mtools_runner.h"
#include "platform/disk_image/raw_block_device.h"
#include "support/disk_images.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

TEST(ClusterRuns, AsMshowfatListsThem) {
    struct Case {
        std::string output;
        std::vector<ClusterRun> runs;
    };
    const std::vector<Case> cases = {
        {"::/VXSERVER/SERVER.EXE <3-42> <50>\n", {{3, 42}, {50, 50}}},
        {"::/VXSERVER <2>\n", {{2, 2}}},
        {"::/ Root directory or empty file\n\n", {}},
        {"::/EMPTY.BIN Root directory or empty file\n", {}},
        {"::/BROKEN <9-3> <-> <0> <7\n", {}},
        {"::/BIG <4294967295> <4294967296>\n", {{4294967295u, 4294967295u}}},
    };
    for (const Case& c : cases) EXPECT_EQ(clusterRunsIn(c.output), c.runs) << c.output;
}

// An image whose volume holds files put by mtools, opened as the platform opens it.
struct Opened {
    DiskImage image;
    Volume volume;
    int fd = -1;
    std::unique_ptr<RawBlockDevice> device;

    Opened(DiskImage made, std::size_t drive) : image(std::move(made)), volume(image.volumes[drive]) {}
    void open() {
        fd = ::open(image.path.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        device = std::make_unique<RawBlockDevice>(fd, std::filesystem::file_size(image.path));
    }
    ~Opened() {
        if (fd >= 0) ::close(fd);
    }
    std::string mtoolsImage(const std::string& path) const { return path + "@@" + std::to_string(volume.offset()); }
    // The clusters of a file, as mshowfat lists them in `path` (the image or a working copy).
    std::vector<ClusterRun> clustersOf(const std::string& path, const std::string& name) const {
        ConfinedMtools mtools;
        const MtoolsResult shown = mtools.run("mshowfat", {"-i", mtoolsImage(path), name});
        EXPECT_EQ(shown.status, 0) << shown.errorLine;
        return clusterRunsIn(shown.output);
    }
    FatGeometry geometry() const {
        const Bytes bytes = readBytes(image.path);
        std::string why;
        const auto g = fatGeometryOf(bytes.data() + volume.offset(), volume.offset(), why);
        EXPECT_TRUE(g.has_value()) << why;
        return g.value_or(FatGeometry{});
    }
};

Bytes pattern(std::size_t length, std::uint8_t seed) {
    Bytes bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 511);
    return bytes;
}

struct VolumeCase {
    const char* name;
    DiskImage (*make)(const std::string&);
    std::size_t drive;
    unsigned fatBits;
};

const VolumeCase kVolumes[] = {
    {"floppy", makeFloppy, 1, 12},
    {"hard disk C:", makeHardDisk, 0, 16},
    {"hard disk D:", makeHardDisk, 1, 32},
};

// The geometry read from the boot sector finds a file's first bytes where mshowfat says its
// first cluster is, on each kind of FAT.
TEST(FatGeometry, FindsTheClustersMtoolsNames) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    for (const VolumeCase& c : kVolumes) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        Opened opened(c.make(folder / "disk.img"), c.drive);
        const Bytes bytes = pattern(5000, 3);
        putFile(opened.image, opened.volume, "C:\\DATA\\FILE.BIN", bytes);
        const FatGeometry g = opened.geometry();
        EXPECT_EQ(g.fatBits, c.fatBits);
        EXPECT_EQ(g.totalSectors * g.bytesPerSector, opened.volume.sectors * 512);
        const std::vector<ClusterRun> runs = opened.clustersOf(opened.image.path, "::/DATA/FILE.BIN");
        ASSERT_FALSE(runs.empty());
        const Bytes image = readBytes(opened.image.path);
        const std::uint64_t at = g.clusterOffset(runs[0].first);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 512, image.begin() + static_cast<std::ptrdiff_t>(at)));
        // The FAT's entry for the file's first cluster leads on along its chain.
        const std::uint8_t* fat = image.data() + g.fatOffset(0);
        const std::uint32_t next = g.entry(fat, runs[0].first);
        if (runs[0].last > runs[0].first) {
            EXPECT_EQ(next, runs[0].first + 1);
        }
        EXPECT_EQ(g.fatBits == 32, g.rootCluster == 2 && g.fsInfoSector == 1);
    }
}

TEST(FatGeometry, RefusesWhatIsNoFatBootSector) {
    std::uint8_t boot[512] = {};
    std::string why;
    EXPECT_FALSE(fatGeometryOf(boot, 0, why).has_value());
    EXPECT_EQ(why, "not a FAT boot sector");
}

// The folder comes first: the image is made in it.
struct InFolder {
    TempFolder folder;
};

struct Floppy : InFolder, Opened {
    Bytes server = pattern(20000, 1), other = pattern(3000, 2);
    Floppy() : Opened(makeFloppy(folder / "disk.img"), 1) {
        putFile(image, volume, "C:\\VXSERVER\\SERVER.EXE", server);
        putFile(image, volume, "C:\\DATA\\OTHER.BIN", other);
        open();
    }
    std::string copyPath() const { return folder / "working"; }
};

std::uint64_t allocatedBytes(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

TEST(WorkingCopy, FillTakesTheBootSectorTheFatsAndTheRootFolderAndLeavesTheRestHoles) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    Floppy floppy;
    WorkingCopy copy(*floppy.device);
    ASSERT_EQ(copy.create(floppy.copyPath()), 0);
    EXPECT_EQ(std::filesystem::file_size(copy.path()), 1474560u) << "the disk's size";
    // The file is made new and given its size by its last sector's zeros, never truncated.
    EXPECT_LE(allocatedBytes(copy.path()), 4096u) << "all of it a hole but the block of its last sector";
    EXPECT_FALSE(copy.isFilled(1474560 - 512)) << "the last sector is not the image's";
    ASSERT_EQ(copy.fillVolume(floppy.volume.offset()), 0);
    ASSERT_EQ(copy.fillVolume(floppy.volume.offset()), 0) << "once a volume";
    const FatGeometry g = *copy.geometryAt(floppy.volume.offset());
    EXPECT_EQ(g.fatBits, 12u);
    // Boot sector, 2 FATs of 9 sectors, a root folder of 224 entries.
    EXPECT_EQ(copy.filledBytes(), 512u + 2 * 9 * 512 + 224 * 32);
    for (std::uint64_t at = 0; at < g.dataOffset(); at += 512) EXPECT_TRUE(copy.isFilled(at)) << at;
    EXPECT_FALSE(copy.isFilled(g.dataOffset()));

    const std::vector<ClusterRun> runs = floppy.clustersOf(floppy.image.path, "::/VXSERVER/SERVER.EXE");
    ASSERT_EQ(runs.size(), 1u);
    const std::uint64_t at = g.clusterOffset(runs[0].first);
    std::vector<std::uint8_t> bytes(512);
    ASSERT_EQ(copy.readBack(at, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(512, 0)) << "a cluster not filled reads as a hole";
    ASSERT_EQ(copy.fillClusters(floppy.volume.offset(), runs[0].first, runs[0].last), 0);
    EXPECT_TRUE(copy.isFilled(at));
    EXPECT_FALSE(copy.isFilled(g.clusterOffset(runs[0].last + 1)));
    EXPECT_EQ(copy.filledBytes(), 512u + 2 * 9 * 512 + 224 * 32 + 40 * 512);
    ASSERT_EQ(copy.readBack(at, bytes.data(), bytes.size()), 0);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), floppy.server.begin()));
    // The file on disk holds the filled sectors and the blocks around them, no more.
    EXPECT_LE(allocatedBytes(copy.path()), copy.filledBytes() + 4 * 4096);
    std::vector<ImageChange> changes{{1, 1, true}};
    ASSERT_EQ(copy.changes(changes), 0);
    EXPECT_TRUE(changes.empty()) << "nothing changed yet";
}

TEST(WorkingCopy, AClusterFreeInOneFatCopyButNotInAnotherIsFilledAndNeverCountedFree) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    Floppy floppy;
    const FatGeometry g = floppy.geometry();
    // Cluster 2000 (even: the low 12 bits of bytes 3000 and 3001) marked in use in the second copy only.
    const std::uint8_t used[2] = {0xFF, 0x0F};
    ASSERT_EQ(::pwrite(floppy.fd, used, 2, static_cast<off_t>(g.fatOffset(1) + 3000)), 2);
    WorkingCopy copy(*floppy.device);
    ASSERT_EQ(copy.create(floppy.copyPath()), 0);
    ASSERT_EQ(copy.fillVolume(floppy.volume.offset()), 0);
    EXPECT_TRUE(copy.isFilled(g.clusterOffset(2000)));
    EXPECT_FALSE(copy.isFilled(g.clusterOffset(1999)));
    EXPECT_FALSE(copy.isFilled(g.clusterOffset(2001)));
}

// What mtools writes into the working copy comes out as changes: the FAT and folder sectors
// that differ, with their originals needed, and the new file's clusters, without. Sectors
// of clusters in use that were never filled, and free clusters that stay free, never do,
// whatever the working copy holds there.
TEST(WorkingCopy, ChangesAreTheFilledSectorsThatDifferAndTheClustersNewlyInUse) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    Floppy floppy;
    WorkingCopy copy(*floppy.device);
    ASSERT_EQ(copy.create(floppy.copyPath()), 0);
    ASSERT_EQ(copy.fillVolume(floppy.volume.offset()), 0);
    const FatGeometry g = *copy.geometryAt(floppy.volume.offset());

    const std::string local = floppy.folder / "new.bin";
    ASSERT_TRUE(samples::writeFile(local, pattern(3000, 9)));
    ConfinedMtools mtools;
    ASSERT_EQ(mtools.run("mcopy", {"-i", floppy.mtoolsImage(copy.path()), local, "::/NEW.BIN"}).status, 0);
    // Garbage where the image's other file lies (in use, never filled) and in a free cluster.
    const std::vector<ClusterRun> other = floppy.clustersOf(floppy.image.path, "::/DATA/OTHER.BIN");
    const std::vector<char> garbage(512, '\xEE');
    const int fd = ::open(copy.path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, garbage.data(), 512, static_cast<off_t>(g.clusterOffset(other[0].first))), 512);
    ASSERT_EQ(::pwrite(fd, garbage.data(), 512, static_cast<off_t>(g.clusterOffset(2500))), 512);
    ::close(fd);

    std::vector<ImageChange> changes;
    ASSERT_EQ(copy.changes(changes), 0);
    std::vector<ImageChange> original, free;
    for (const ImageChange& change : changes) (change.needsOriginal ? original : free).push_back(change);
    const std::vector<ClusterRun> added = floppy.clustersOf(copy.path(), "::/NEW.BIN");
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(free, (std::vector<ImageChange>{{g.clusterOffset(added[0].first),
                                               (added[0].last - added[0].first + 1) * g.clusterBytes(), false}}));
    ASSERT_FALSE(original.empty());
    for (const ImageChange& change : original) {
        EXPECT_LT(change.offset + change.length, g.dataOffset()) << "only FAT and root folder sectors";
        EXPECT_TRUE(copy.isFilled(change.offset));
    }
    const auto touches = [&](std::uint64_t at) {
        return std::any_of(original.begin(), original.end(), [&](const ImageChange& c) {
            return c.offset <= at && at < c.offset + c.length;
        });
    };
    EXPECT_TRUE(touches(g.fatOffset(0)) && touches(g.fatOffset(1))) << "both FAT copies";
    EXPECT_TRUE(touches(g.rootFolderOffset())) << "the root folder's first sector";

    // Once committed, the same bytes are no change.
    std::vector<char> bytes;
    for (const ImageChange& change : changes) {
        bytes.resize(change.length);
        ASSERT_EQ(copy.readBack(change.offset, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(floppy.device->write(change.offset, bytes.data(), bytes.size()), 0);
    }
    copy.committed(changes);
    ASSERT_EQ(copy.changes(changes), 0);
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(fileIn(floppy.image, floppy.volume, "C:\\NEW.BIN"), pattern(3000, 9));
    EXPECT_EQ(fileIn(floppy.image, floppy.volume, "C:\\DATA\\OTHER.BIN"), floppy.other);
    EXPECT_TRUE(volumeIsClean(floppy.image, floppy.volume));
}

}  // namespace
}  // namespace kedro::testing

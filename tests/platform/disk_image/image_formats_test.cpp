// Each format qemu-img writes, made from one raw hard disk: opened through the block device
// the format asks for, its FAT drives read through it, sectors written and flushed; then
// QEMU's own tools find the image consistent, the disk holding the bytes written, and the
// format's own data as it was.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/image_device.h"
#include "platform/disk_image/partitions.h"
#include "support/disk_images.h"
#include "support/process.h"
#include "support/qemu_images.h"

namespace kedro::testing {
namespace {

Bytes slice(const Bytes& bytes, std::size_t at, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
}

std::string bytesOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

class ImageFormats : public ::testing::TestWithParam<QemuFormat> {};

ImageFormat formatOfFile(const std::string& path) {
    const Bytes bytes = readBytes(path);
    const std::string all = bytesOf(bytes);
    return imageFormatOf(all.substr(0, 512), all.size() >= 512 ? all.substr(all.size() - 512) : "", all.size());
}

std::vector<std::string> drivesShown(const DiskLayout& layout) {
    std::vector<std::string> shown;
    for (const FatDrive& d : layout.drives) shown.push_back(std::string(1, d.letter) + ":" + std::to_string(d.firstSector) + ":" + d.fatType);
    return shown;
}

// Writes that cross the places formats split a disk: a 64 KiB cluster's edge, and its end.
struct Patch {
    std::uint64_t offset;
    std::size_t count;
};
const std::vector<Patch> kPatches = {{512, 4096}, {(64 << 10) - 1024, 4096}, {(1 << 20) + 512, 70 << 10}};

TEST_P(ImageFormats, ServedInPlaceWithTheFormatsOwnDataKept) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const QemuFormat& format = GetParam();
    TempFolder folder;
    const DiskImage raw = makeHardDiskBehindOtherPartitions(folder / "raw.img");
    format.make(folder, raw.path, folder / "disk.img");
    const std::string image = folder / "disk.img";
    const std::string ownBefore = format.ownData(folder, image);
    const Bytes backingBefore = fileExists(folder / "base.qcow2") ? readBytes(folder / "base.qcow2") : Bytes{};

    const ImageFormat kind = formatOfFile(image);
    EXPECT_EQ(kind.name, format.shownAs);
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Bytes expected = readBytes(raw.path);
    {
        ImageDevice opened = openImageDevice(fd, image, kind, false);
        ASSERT_TRUE(opened.device) << opened.refusal;
        BlockDevice& device = *opened.device;
        EXPECT_EQ(device.size(), expected.size());
        // The drives as the raw disk has them, the logical behind a second link of the chain included.
        EXPECT_EQ(drivesShown(diskLayoutOf(device)), (std::vector<std::string>{"C:10240:FAT16", "D:38912:FAT16", "E:63488:FAT16"}));
        unsigned char fill = 0x11;
        for (const Patch& patch : kPatches) {
            const Bytes bytes(patch.count, fill);
            ASSERT_EQ(device.write(patch.offset, bytes.data(), bytes.size()), 0) << device.lastError();
            std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(patch.offset));
            fill = static_cast<unsigned char>(fill + 0x22);
        }
        Bytes back(kPatches[1].count);
        ASSERT_EQ(device.read(kPatches[1].offset, back.data(), back.size()), 0);
        EXPECT_TRUE(back == slice(expected, kPatches[1].offset, kPatches[1].count));
        // Part of a sector, or past the disk's end, is refused before anything is sent.
        EXPECT_EQ(device.write(100, back.data(), 512), -1);
        EXPECT_EQ(device.lastError(), EINVAL);
        EXPECT_EQ(device.read(device.size() - 512, back.data(), 1024), -1);
        EXPECT_EQ(device.flush(), 0);
    }
    ::close(fd);

    if (format.checked) mustRunTool(folder.path, {"qemu-img", "check", "-q", image});
    const std::string served = qemuDriverServing(kind);
    const std::string driver = served.empty() ? "raw" : served;
    mustRunTool(folder.path, {"qemu-img", "convert", "-f", driver, "-O", "raw", image, folder / "back.raw"});
    const Bytes back = readBytes(folder / "back.raw");
    // A fixed VHD read as raw keeps its footer at the end.
    EXPECT_TRUE(slice(back, 0, expected.size()) == expected) << "the disk holds what was written";
    EXPECT_EQ(format.ownData(folder, image), ownBefore);
    if (!backingBefore.empty()) {
        EXPECT_TRUE(readBytes(folder / "base.qcow2") == backingBefore) << "the backing file is never written";
    }
    if (std::string(format.name) == "Qcow2WithASnapshot") {
        mustRunTool(folder.path, {"qemu-img", "convert", "-l", "snapshot.name=before", "-O", "raw", image, folder / "snapshot.raw"});
        EXPECT_TRUE(readBytes(folder / "snapshot.raw") == readBytes(raw.path)) << "the snapshot still holds the old disk";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ImageFormats, ::testing::ValuesIn(qemuFormats()),
                         [](const auto& tested) { return std::string(tested.param.name); });

// QEMU's option syntax ends a value at a comma: one in the image's name is doubled.
TEST(ImageFormats, ACommaInTheImagesNameIsEscaped) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage raw = makeFloppy(folder / "raw.img");
    const std::string image = folder / "a,b,,c.qcow2";
    mustRunTool(folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw.path, image});
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        ImageDevice opened = openImageDevice(fd, image, formatOfFile(image), true);
        ASSERT_TRUE(opened.device) << opened.refusal;
        Bytes first(512);
        ASSERT_EQ(opened.device->read(0, first.data(), first.size()), 0);
        EXPECT_TRUE(first == slice(readBytes(raw.path), 0, 512));
        // Served read-only, as --info and --check open it.
        EXPECT_EQ(opened.device->write(0, first.data(), first.size()), -1);
        EXPECT_EQ(opened.device->lastError(), EPERM);
    }
    ::close(fd);
}

}  // namespace
}  // namespace kedro::testing

// Each format qemu-img writes, made from one raw hard disk: opened as the image platform
// opens it (raw, VHD and VDI by this process's own format devices, the rest through
// qemu-nbd), its FAT drives read through it, sectors written and flushed; then QEMU's own
// tools find the image consistent, the disk holding the bytes written, and the format's own
// data as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "cli/image_words.h"
#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/format_device.h"
#include "platform/disk_image/partitions.h"
#include "platform/disk_image/qemu_formats.h"
#include "platform/platform.h"
#include "platform/linux/linux_host_files.h"
#include "support/disk_images.h"
#include "support/process.h"
#include "support/qemu_images.h"

namespace kedro::testing {
namespace {

Bytes slice(const Bytes& bytes, std::size_t at, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
}

ImageFormat formatOfFile(const std::string& path) {
    const std::string all = readWholeFile(path);
    return imageFormatOf(all.substr(0, 512), all.size() >= 512 ? all.substr(all.size() - 512) : "", all.size());
}

std::vector<std::string> drivesShown(const DiskLayout& layout) {
    std::vector<std::string> shown;
    for (const FatDrive& d : layout.drives) shown.push_back(std::string(1, d.letter) + ":" + std::to_string(d.firstSector) + ":" + d.fatType);
    return shown;
}

// The image opened as a run opens it: the file under the run's lock, and its disk.
struct OpenedDisk {
    LinuxHostFiles files;
    std::unique_ptr<HostFile> file;
    std::unique_ptr<FormatDevice> native;
    std::unique_ptr<QemuFormats> qemu = systemQemuFormats(realSystemCalls());
    std::unique_ptr<BlockDevice> served;
    BlockDevice* device = nullptr;
    std::string refusal;

    OpenedDisk(const std::string& image, const ImageFormat& format, bool readOnly) {
        const ImageOpening how = readOnly ? ImageOpening::Inspection : ImageOpening::Exchange;
        if (const int error = files.openImage(image, how, file); error != 0) {
            refusal = "the image cannot be opened: " + errorTextFor(error);
            return;
        }
        if (format.driver.empty()) {
            FormatProblem problem = FormatProblem::None;
            if (const int error = openFormatDevice(*file, format, readOnly, native, problem); error != 0) {
                refusal = std::string("not a valid image: ") + formatProblemWords(problem);
                return;
            }
            device = native.get();
            return;
        }
        if (const int error = qemu->open(image, format.driver, readOnly, served); error != 0) {
            refusal = "qemu-nbd serves it not: " + errorTextFor(error);
            return;
        }
        device = served.get();
    }
    // What the run's commit does last: a format's tables written, everything flushed.
    int commit() {
        if (native) {
            if (const int error = native->writeHeldTables(); error != 0) return error;
        }
        return device->flush();
    }
};

// Writes that cross the places formats split a disk: a 64 KiB cluster's edge, and its end.
struct Patch {
    std::uint64_t offset;
    std::size_t count;
};
const std::vector<Patch> kPatches = {{512, 4096}, {(64 << 10) - 1024, 4096}, {(1 << 20) + 512, 70 << 10}};

class ImageFormats : public ::testing::TestWithParam<QemuFormat> {};

TEST_P(ImageFormats, ServedInPlaceWithTheFormatsOwnDataKept) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const QemuFormat& format = GetParam();
    TempFolder folder;
    const DiskImage raw = makeHardDiskBehindOtherPartitions(folder / "raw.img");
    const std::string image = folder / "disk.img";
    format.make(folder, raw.path, image);
    const std::string ownBefore = format.ownData(folder, image);
    const Bytes backingBefore = fileExists(folder / "base.qcow2") ? readBytes(folder / "base.qcow2") : Bytes{};

    const ImageFormat kind = formatOfFile(image);
    EXPECT_EQ(kind.name, format.shownAs);
    EXPECT_EQ(kind.verdict, FormatVerdict::Served);
    EXPECT_EQ(kind.driver.empty(), format.driver == "raw" || format.driver == "vpc" || format.driver == "vdi")
        << "raw, VHD and VDI are read here; the rest through qemu-nbd";
    Bytes expected = readBytes(raw.path);
    {
        OpenedDisk opened(image, kind, false);
        ASSERT_TRUE(opened.device) << opened.refusal;
        BlockDevice& device = *opened.device;
        EXPECT_EQ(device.size(), expected.size());
        // The drives as the raw disk has them, the logical behind a second link of the chain included.
        DiskLayout layout;
        LayoutProblem problem = LayoutProblem::None;
        EXPECT_EQ(diskLayoutOf(device, layout, problem), 0);
        EXPECT_EQ(drivesShown(layout), (std::vector<std::string>{"C:10240:FAT16", "D:38912:FAT16", "E:63488:FAT16"}));
        unsigned char fill = 0x11;
        for (const Patch& patch : kPatches) {
            const Bytes bytes(patch.count, fill);
            ASSERT_EQ(device.write(patch.offset, bytes.data(), bytes.size()), 0);
            std::copy(bytes.begin(), bytes.end(), expected.begin() + static_cast<std::ptrdiff_t>(patch.offset));
            fill = static_cast<unsigned char>(fill + 0x22);
        }
        Bytes back(kPatches[1].count);
        ASSERT_EQ(device.read(kPatches[1].offset, back.data(), back.size()), 0);
        EXPECT_TRUE(back == slice(expected, kPatches[1].offset, kPatches[1].count));
        // Part of a sector, or past the disk's end, is refused before anything is sent.
        EXPECT_EQ(device.write(100, back.data(), 512), EINVAL);
        EXPECT_EQ(device.read(device.size() - 512, back.data(), 1024), EINVAL);
        EXPECT_EQ(opened.commit(), 0);
    }

    if (format.checked) mustRunTool(folder.path, {"qemu-img", "check", "-q", image});
    convertToRaw(folder, format.driver, image, folder / "back.raw");
    const Bytes back = readBytes(folder / "back.raw");
    // A fixed VHD read as raw keeps its footer at the end.
    ASSERT_GE(back.size(), expected.size());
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

// Opened for an inspection, every format reads the disk and refuses a write, and the image
// file is left byte for byte as it was.
TEST_P(ImageFormats, ReadOnlyItWritesNothing) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const QemuFormat& format = GetParam();
    TempFolder folder;
    const DiskImage raw = makeFloppy(folder / "raw.img");
    const std::string image = folder / "disk.img";
    format.make(folder, raw.path, image);
    const std::string before = readWholeFile(image);
    {
        OpenedDisk opened(image, formatOfFile(image), true);
        ASSERT_TRUE(opened.device) << opened.refusal;
        Bytes first(512);
        ASSERT_EQ(opened.device->read(0, first.data(), first.size()), 0);
        EXPECT_TRUE(first == slice(readBytes(raw.path), 0, 512));
        const int refused = opened.device->write(0, first.data(), first.size());
        EXPECT_TRUE(refused == EPERM || refused == EROFS) << refused;
    }
    EXPECT_TRUE(readWholeFile(image) == before);
}

// QEMU's option syntax ends a value at a comma: one in the image's name is doubled.
TEST(ImageFormatsNames, ACommaInTheImagesNameIsEscaped) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage raw = makeFloppy(folder / "raw.img");
    const std::string image = folder / "a,b,,c.qcow2";
    mustRunTool(folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw.path, image});
    const ImageFormat kind = formatOfFile(image);
    ASSERT_EQ(kind.driver, "qcow2");
    Bytes expected = readBytes(raw.path);
    {
        OpenedDisk opened(image, kind, false);
        ASSERT_TRUE(opened.device) << opened.refusal;
        const Bytes bytes(1024, 0x5a);
        ASSERT_EQ(opened.device->write(8192, bytes.data(), bytes.size()), 0);
        std::copy(bytes.begin(), bytes.end(), expected.begin() + 8192);
        EXPECT_EQ(opened.commit(), 0);
    }
    convertToRaw(folder, "qcow2", image, folder / "back.raw");
    EXPECT_TRUE(readBytes(folder / "back.raw") == expected);
}

}  // namespace
}  // namespace kedro::testing

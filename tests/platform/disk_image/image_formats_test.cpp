// Each format qemu-img writes, made from one raw hard disk: opened through the block device
// the format asks for, its FAT drives read through it, sectors written and flushed; then
// QEMU's own tools find the image consistent, the disk holding the bytes written, and the
// format's own data as it was.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/disk_image/disk_image_format.h"
#include "platform/disk_image/image_device.h"
#include "platform/disk_image/layout_probe.h"
#include "support/disk_images.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

bool qemuToolsInstalled() {
    return runProcess("/bin/sh", {"-c", "command -v qemu-img && command -v qemu-nbd"}, "/").status == 0;
}

std::string mustRun(const std::string& folder, const std::vector<std::string>& command) {
    ProcessOptions options;
    options.captureErrors = true;
    // By name, from the PATH.
    const ProcessResult result = runProcess("/usr/bin/env", command, folder, "", options);
    EXPECT_EQ(result.status, 0) << command[0] << " " << command[1] << ": " << result.errors;
    return result.output;
}

Bytes slice(const Bytes& bytes, std::size_t at, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// The format's own data that a write must leave as it was.
using OwnData = std::function<std::string(const TempFolder&, const std::string& image)>;

std::string bytesOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// VirtualBox knows a disk by its creation UUID (at 392 in the header).
std::string vdiUuid(const TempFolder&, const std::string& image) { return bytesOf(slice(readBytes(image), 392, 16)); }

// A VHD's UUID, at 68 in the footer at the end and in its copy at the start.
std::string vhdUuids(const TempFolder&, const std::string& image) {
    const Bytes bytes = readBytes(image);
    return bytesOf(slice(bytes, 68, 16)) + bytesOf(slice(bytes, bytes.size() - 512 + 68, 16));
}

// The descriptor of a monolithic sparse VMDK, with the CID that every writer changes masked.
std::string vmdkDescriptor(const TempFolder&, const std::string& image) {
    const std::string bytes = bytesOf(readBytes(image));
    std::string text = bytes.substr(512, 10 * 512);
    text = text.substr(0, text.find('\0'));
    return std::regex_replace(text, std::regex("\\nCID=[0-9a-f]+"), "\nCID=*");
}

// The snapshot list, the backing file's name and the backing file's bytes.
std::string qcow2Own(const TempFolder& folder, const std::string& image) {
    std::string info = mustRun(folder.path, {"qemu-img", "info", "-U", "--output=json", image});
    // The image's own length grows with what is written; its name for the backing file does not.
    info = std::regex_replace(info, std::regex("\"(actual-size|dirty-flag)\": [^,\\n]*"), "");
    const std::string snapshots = mustRun(folder.path, {"qemu-img", "snapshot", "-U", "-l", image});
    const std::string backing = fileExists(folder / "base.qcow2") ? bytesOf(readBytes(folder / "base.qcow2")) : "";
    return info + snapshots + backing;
}

std::string nothingOwn(const TempFolder&, const std::string&) { return {}; }

struct Format {
    const char* name;
    std::string shownAs;                                   // as the "  Disk image:" line names it
    std::function<void(const TempFolder&, const std::string& raw)> make;  // disk.img from raw.img
    bool checked;                                          // qemu-img check knows the format
    OwnData ownData;
};

void convertTo(const TempFolder& folder, const std::string& raw, std::vector<std::string> options) {
    std::vector<std::string> command{"qemu-img", "convert", "-f", "raw"};
    command.insert(command.end(), options.begin(), options.end());
    command.push_back(raw);
    command.push_back(folder / "disk.img");
    mustRun(folder.path, command);
}

const std::vector<Format>& formats() {
    static const std::vector<Format> table = {
        {"raw", "raw", [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "raw"}); }, false,
         nothingOwn},
        {"FixedVhd", "fixed VHD",
         [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "vpc", "-o", "subformat=fixed,force_size=on"}); }, false,
         vhdUuids},
        {"DynamicVhd", "dynamic VHD", [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "vpc", "-o", "force_size=on"}); },
         false, vhdUuids},
        {"Vdi", "VDI", [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "vdi"}); }, true, vdiUuid},
        {"Vmdk", "VMDK", [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "vmdk"}); }, true,
         vmdkDescriptor},
        {"Qcow2WithASnapshot", "qcow2",
         [](const TempFolder& f, const std::string& raw) {
             convertTo(f, raw, {"-O", "qcow2"});
             mustRun(f.path, {"qemu-img", "snapshot", "-c", "before", f / "disk.img"});
         },
         true, qcow2Own},
        {"Qcow2OverABackingFile", "qcow2",
         [](const TempFolder& f, const std::string& raw) {
             mustRun(f.path, {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, f / "base.qcow2"});
             mustRun(f.path, {"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", "base.qcow2", f / "disk.img"});
         },
         true, qcow2Own},
        {"Vhdx", "VHDX", [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "vhdx"}); }, true,
         nothingOwn},
        {"Qed", "QED", [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "qed"}); }, true,
         nothingOwn},
        {"Parallels", "Parallels", [](const TempFolder& f, const std::string& raw) { convertTo(f, raw, {"-O", "parallels"}); },
         true, nothingOwn},
    };
    return table;
}

void PrintTo(const Format& format, std::ostream* out) { *out << format.name; }

class ImageFormats : public ::testing::TestWithParam<Format> {};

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
    const Format& format = GetParam();
    TempFolder folder;
    const DiskImage raw = makeHardDiskBehindOtherPartitions(folder / "raw.img");
    format.make(folder, raw.path);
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
        EXPECT_EQ(drivesShown(layoutThrough(device, folder / "probe")),
                  (std::vector<std::string>{"C:10240:FAT16", "D:38912:FAT16", "E:63488:FAT16"}));
        EXPECT_FALSE(fileExists(folder / "probe"));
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

    if (format.checked) mustRun(folder.path, {"qemu-img", "check", "-q", image});
    const std::string driver = kind.driver.empty() ? "raw" : kind.driver;
    mustRun(folder.path, {"qemu-img", "convert", "-f", driver, "-O", "raw", image, folder / "back.raw"});
    const Bytes back = readBytes(folder / "back.raw");
    // A fixed VHD read as raw keeps its footer at the end.
    EXPECT_TRUE(slice(back, 0, expected.size()) == expected) << "the disk holds what was written";
    EXPECT_EQ(format.ownData(folder, image), ownBefore);
    if (!backingBefore.empty()) {
        EXPECT_TRUE(readBytes(folder / "base.qcow2") == backingBefore) << "the backing file is never written";
    }
    if (std::string(format.name) == "Qcow2WithASnapshot") {
        mustRun(folder.path, {"qemu-img", "convert", "-l", "snapshot.name=before", "-O", "raw", image, folder / "snapshot.raw"});
        EXPECT_TRUE(readBytes(folder / "snapshot.raw") == readBytes(raw.path)) << "the snapshot still holds the old disk";
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ImageFormats, ::testing::ValuesIn(formats()),
                         [](const auto& tested) { return std::string(tested.param.name); });

// QEMU's option syntax ends a value at a comma: one in the image's name is doubled.
TEST(ImageFormats, ACommaInTheImagesNameIsEscaped) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage raw = makeFloppy(folder / "raw.img");
    const std::string image = folder / "a,b,,c.qcow2";
    mustRun(folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw.path, image});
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

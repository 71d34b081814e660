// Raw, VHD and VDI images that qemu-img makes, read and written through the format devices
// over the host file: the disk QEMU reads, writes that reach it once the held tables are
// written, a run stopped before them that leaves the image as it was, a put-back after them
// that leaves it byte for byte as it was, and damaged headers refused with their reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>

#include "cli/image_words.h"
#include "platform/disk_image/format_device.h"
#include "support/fd_host_file.h"
#include "support/process.h"
#include "support/qemu_images.h"

namespace kedro::testing {
namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kDiskSize = 12 * kMiB;

std::string fileBytes(const std::string& path) { return readWholeFile(path); }
void putFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pattern(std::size_t count, std::uint32_t seed) {
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24 | 1);  // never zero: a pattern block is always stored
    }
    return bytes;
}

// Pattern and holes: with 2 MiB VHD blocks and 1 MiB VDI blocks, some blocks of each hold
// data and some are left without one by qemu-img convert.
std::string rawDisk() {
    std::string disk(kDiskSize, '\0');
    const struct {
        std::uint64_t at, count;
    } filled[] = {{0, 2 * kMiB + kMiB / 2}, {7 * kMiB, kMiB / 2}, {11 * kMiB + kMiB / 2, kMiB / 2}};
    std::uint32_t seed = 7;
    for (const auto& part : filled) disk.replace(part.at, part.count, pattern(part.count, seed++));
    return disk;
}

struct Write {
    std::uint64_t offset;
    std::size_t count;
};
// Into stored blocks, across the edge of two; into blocks without one; from a stored block
// into one without.
const std::vector<Write> kWrites = {{kMiB - 1024, 4096}, {4 * kMiB + 512, 8192}, {8 * kMiB - 2048, 4096}, {5 * kMiB, 512}};
// Only into blocks that none of the sparse images stores; the second run's, into the same
// blocks in the other order, elsewhere in them.
const std::vector<Write> kWritesIntoHoles = {{4 * kMiB + 512, 8192}, {9 * kMiB + 4096, 4096}};
const std::vector<Write> kLaterWritesIntoHoles = {{9 * kMiB + 65536, 4096}, {4 * kMiB + 65536, 4096}};

struct Row {
    const char* name;
    std::vector<std::string> make;  // qemu-img's words; "RAW" and "IMAGE" stand for the files
    NativeFormat native;
    const char* driver;  // qemu-img's
    bool sparse;         // some blocks have none
};
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const std::vector<Row> kRows = {
    {"Raw", {"convert", "-f", "raw", "-O", "raw", "RAW", "IMAGE"}, NativeFormat::Raw, "raw", false},
    {"FixedVhdCreated", {"create", "-q", "-f", "vpc", "-o", "subformat=fixed", "IMAGE", "12M"}, NativeFormat::FixedVhd, "vpc", false},
    {"FixedVhdConverted", {"convert", "-f", "raw", "-O", "vpc", "-o", "subformat=fixed", "RAW", "IMAGE"}, NativeFormat::FixedVhd, "vpc",
     false},
    {"DynamicVhdCreated", {"create", "-q", "-f", "vpc", "-o", "subformat=dynamic", "IMAGE", "12M"}, NativeFormat::DynamicVhd, "vpc",
     true},
    {"DynamicVhdConverted", {"convert", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic", "RAW", "IMAGE"}, NativeFormat::DynamicVhd,
     "vpc", true},
    {"DynamicVdiCreated", {"create", "-q", "-f", "vdi", "-o", "static=off", "IMAGE", "12M"}, NativeFormat::Vdi, "vdi", true},
    {"DynamicVdiConverted", {"convert", "-f", "raw", "-O", "vdi", "-o", "static=off", "RAW", "IMAGE"}, NativeFormat::Vdi, "vdi", true},
    {"FixedVdiCreated", {"create", "-q", "-f", "vdi", "-o", "static=on", "IMAGE", "12M"}, NativeFormat::Vdi, "vdi", false},
    {"FixedVdiConverted", {"convert", "-f", "raw", "-O", "vdi", "-o", "static=on", "RAW", "IMAGE"}, NativeFormat::Vdi, "vdi", false},
};
std::vector<Row> sparseRows() {
    std::vector<Row> rows;
    for (const Row& row : kRows) {
        if (row.sparse) rows.push_back(row);
    }
    return rows;
}

std::uint32_t be32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}
void putBe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 4; i-- > 0; value >>= 8) bytes[at + i] = static_cast<char>(value);
}
void putLe32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i, value >>= 8) bytes[at + i] = static_cast<char>(value);
}
// A VHD footer's or dynamic header's checksum, as VHD defines it.
std::uint32_t vhdChecksum(const std::string& bytes, std::size_t checksumAt) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i < checksumAt || i >= checksumAt + 4) sum += static_cast<unsigned char>(bytes[i]);
    }
    return ~sum;
}
bool vhdFooterHolds(const std::string& footer) {
    return footer.size() == 512 && footer.compare(0, 8, "conectix") == 0 && vhdChecksum(footer, 64) == be32(footer, 64);
}

// The format's identity as the file holds it.
std::string identityIn(const std::string& file, NativeFormat native) {
    if (native == NativeFormat::FixedVhd || native == NativeFormat::DynamicVhd) return file.substr(file.size() - 512 + 68, 16);
    if (native == NativeFormat::Vdi) return file.substr(392, 16);
    return {};
}

// What qemu-img tells of the image, but for the file's length.
std::string qemuInfo(const TempFolder& folder, const Row& row, const std::string& image) {
    const std::string info = mustRunTool(folder.path, {"qemu-img", "info", "-U", "-f", row.driver, "--output=json", image});
    return std::regex_replace(info, std::regex("\"(actual-size|dirty-flag)\": [^,\\n]*"), "");
}

class FormatDevices : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        if (!qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils is needed";
        putFileBytes(raw, rawDisk());
        std::vector<std::string> words{"qemu-img"};
        for (const std::string& word : GetParam().make) words.push_back(word == "RAW" ? raw : word == "IMAGE" ? image : word);
        mustRunTool(folder.path, words);
        before = diskOfImage();
        opened = fileBytes(image);
    }

    // The disk as QEMU reads it.
    std::string diskOfImage() {
        const std::string out = folder / ("disk" + std::to_string(judged++) + ".raw");
        convertToRaw(folder, GetParam().driver, image, out);
        return fileBytes(out);
    }
    void checkedByQemu() {
        if (GetParam().native == NativeFormat::Vdi) mustRunTool(folder.path, {"qemu-img", "check", "-f", "vdi", image});
    }
    ImageFormat formatOfImage() {
        const std::string all = fileBytes(image);
        return imageFormatOf(all.substr(0, 512), all.substr(all.size() - 512), all.size());
    }
    std::unique_ptr<FormatDevice> open(HostFile& file, bool readOnly = false) {
        std::unique_ptr<FormatDevice> device;
        FormatProblem problem = FormatProblem::None;
        EXPECT_EQ(openFormatDevice(file, formatOfImage(), readOnly, device, problem), 0) << formatProblemWords(problem);
        return device;
    }
    // Each write's pattern, into the device and into `disk`.
    void writeAll(FormatDevice& device, const std::vector<Write>& writes, std::string& disk, std::uint32_t seed = 100) {
        for (const Write& write : writes) {
            const std::string bytes = pattern(write.count, seed++);
            ASSERT_EQ(device.write(write.offset, bytes.data(), bytes.size()), 0);
            disk.replace(write.offset, write.count, bytes);
        }
    }
    std::string readAll(FormatDevice& device) {
        std::string disk(device.size(), '\0');
        EXPECT_EQ(device.read(0, disk.data(), disk.size()), 0);
        return disk;
    }
    // A VHD's footer at its end, valid, as it was; a dynamic VHD's copy at its start the same.
    void footersAsOpened() {
        const NativeFormat native = GetParam().native;
        if (native != NativeFormat::FixedVhd && native != NativeFormat::DynamicVhd) return;
        const std::string now = fileBytes(image);
        const std::string footer = now.substr(now.size() - 512);
        EXPECT_TRUE(vhdFooterHolds(footer));
        EXPECT_EQ(footer, opened.substr(opened.size() - 512));
        if (native == NativeFormat::DynamicVhd) {
            EXPECT_EQ(now.substr(0, 512), footer);
        }
    }

    TempFolder folder;
    const std::string raw = folder / "raw.img";
    const std::string image = folder / "disk.img";
    std::string before;  // the disk as QEMU read it before the run
    std::string opened;  // the image file's bytes before the run
    int judged = 0;
};

TEST_P(FormatDevices, ReadTheDiskQemuReads) {
    const Row& row = GetParam();
    const ImageFormat format = formatOfImage();
    EXPECT_EQ(format.native, row.native);
    EXPECT_EQ(format.driver, "");
    if (row.make[0] == "convert") {
        EXPECT_EQ(before.substr(0, kDiskSize), rawDisk());
    }
    FdHostFile file(image);
    const std::unique_ptr<FormatDevice> device = open(file, true);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->size(), before.size());
    EXPECT_TRUE(readAll(*device) == before);
    EXPECT_EQ(device->identity(), identityIn(opened, row.native));
    EXPECT_EQ(device->lengthWhenOpened(), opened.size());
    // Opened to read, it writes nothing.
    const std::string bytes = pattern(512, 1);
    EXPECT_EQ(device->write(4 * kMiB, bytes.data(), bytes.size()), EROFS);
    EXPECT_EQ(fileBytes(image), opened);
}

TEST_P(FormatDevices, WritesReachTheDiskWithTheHeldTables) {
    const Row& row = GetParam();
    const std::string infoBefore = qemuInfo(folder, row, image);
    std::string expected = before;
    {
        FdHostFile file(image);
        const std::unique_ptr<FormatDevice> device = open(file);
        ASSERT_TRUE(device);
        writeAll(*device, kWrites, expected);
        // The held tables are read: a block given in this run reads back its data.
        EXPECT_TRUE(readAll(*device) == expected);
        const std::vector<FileRange> held = device->heldTableWrites();
        const std::vector<FileRange> originals = device->originalsOfHeldTables();
        EXPECT_EQ(held.empty(), !row.sparse);
        ASSERT_EQ(held.size(), originals.size());
        for (std::size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(held[i].offset % 512, 0u);
            EXPECT_EQ(held[i].bytes.size(), 512u);
            EXPECT_EQ(originals[i].offset, held[i].offset);
            EXPECT_EQ(originals[i].bytes, opened.substr(held[i].offset, 512));
            EXPECT_NE(originals[i].bytes, held[i].bytes);
        }
        ASSERT_EQ(device->writeHeldTables(), 0);
        ASSERT_EQ(device->flush(), 0);
    }
    checkedByQemu();
    EXPECT_TRUE(diskOfImage() == expected);
    footersAsOpened();
    EXPECT_EQ(qemuInfo(folder, row, image), infoBefore);
    const std::string now = fileBytes(image);
    EXPECT_EQ(identityIn(now, row.native), identityIn(opened, row.native));
    FdHostFile file(image);
    const std::unique_ptr<FormatDevice> again = open(file, true);
    ASSERT_TRUE(again);
    EXPECT_TRUE(readAll(*again) == expected);
}

class SparseFormatDevices : public FormatDevices {};

TEST_P(SparseFormatDevices, AStopBeforeTheTablesLeavesTheDiskAsItWas) {
    {
        FdHostFile file(image);
        const std::unique_ptr<FormatDevice> device = open(file);
        ASSERT_TRUE(device);
        std::string ignored = before;
        writeAll(*device, kWritesIntoHoles, ignored);
    }  // the run stops: its tables never reach the file
    EXPECT_GT(fileBytes(image).size(), opened.size());  // its blocks lie unused at the end
    checkedByQemu();
    EXPECT_TRUE(diskOfImage() == before);
    footersAsOpened();
    // The next run reads the disk as it was and gives blocks past the unused space.
    std::string expected = before;
    {
        FdHostFile file(image);
        const std::unique_ptr<FormatDevice> device = open(file);
        ASSERT_TRUE(device);
        EXPECT_TRUE(readAll(*device) == before);
        writeAll(*device, kLaterWritesIntoHoles, expected, 200);
        ASSERT_EQ(device->writeHeldTables(), 0);
        ASSERT_EQ(device->flush(), 0);
    }
    checkedByQemu();
    EXPECT_TRUE(diskOfImage() == expected);
    footersAsOpened();
}

TEST_P(SparseFormatDevices, APutBackAfterTheTablesLeavesTheFileAsItWas) {
    FdHostFile file(image);
    const std::unique_ptr<FormatDevice> device = open(file);
    ASSERT_TRUE(device);
    std::string written = before;
    writeAll(*device, kWritesIntoHoles, written);
    const std::vector<FileRange> originals = device->originalsOfHeldTables();
    ASSERT_EQ(device->writeHeldTables(), 0);
    ASSERT_EQ(device->flush(), 0);
    ASSERT_TRUE(diskOfImage() == written);
    ASSERT_EQ(putBackFormat(file, originals, device->lengthWhenOpened(), device->endWhenOpened()), 0);
    ASSERT_EQ(file.flush(), 0);
    device->forgetHeld();
    EXPECT_TRUE(fileBytes(image) == opened);
    checkedByQemu();
    EXPECT_TRUE(readAll(*device) == before);
    EXPECT_TRUE(device->heldTableWrites().empty());
}

std::string rowName(const ::testing::TestParamInfo<Row>& row) { return row.param.name; }
INSTANTIATE_TEST_SUITE_P(Formats, FormatDevices, ::testing::ValuesIn(kRows), rowName);
INSTANTIATE_TEST_SUITE_P(Formats, SparseFormatDevices, ::testing::ValuesIn(sparseRows()), rowName);

// A dynamic VHD block's sector whose bit is clear reads as zeros, whatever its data; a write
// there holds the bitmap's sector with the bit set.
TEST(VhdBitmap, ASectorNotPresentReadsZerosUntilWritten) {
    if (!qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils is needed";
    TempFolder folder;
    putFileBytes(folder / "raw.img", rawDisk());
    mustRunTool(folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "vpc", "raw.img", "disk.vhd"});
    std::string file = fileBytes(folder / "disk.vhd");
    const std::uint64_t tableAt = be32(file, 512 + 16 + 4);  // the low half of the 64-bit offset
    const std::uint64_t bitmapAt = std::uint64_t{be32(file, tableAt)} * 512;
    file[bitmapAt + 1] = static_cast<char>(file[bitmapAt + 1] & ~0x20);  // sector 10 of block 0
    putFileBytes(folder / "disk.vhd", file);

    FdHostFile host(folder / "disk.vhd");
    const ImageFormat format = imageFormatOf(file.substr(0, 512), file.substr(file.size() - 512), file.size());
    std::unique_ptr<FormatDevice> device;
    FormatProblem problem = FormatProblem::None;
    ASSERT_EQ(openFormatDevice(host, format, false, device, problem), 0);
    std::string sectors(3 * 512, 'x');
    ASSERT_EQ(device->read(9 * 512, sectors.data(), sectors.size()), 0);
    const std::string disk = rawDisk();
    EXPECT_EQ(sectors, disk.substr(9 * 512, 512) + std::string(512, '\0') + disk.substr(11 * 512, 512));

    const std::string bytes = pattern(512, 5);
    ASSERT_EQ(device->write(10 * 512, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(device->read(10 * 512, sectors.data(), 512), 0);
    EXPECT_EQ(sectors.substr(0, 512), bytes);
    const std::vector<FileRange> held = device->heldTableWrites();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].offset, bitmapAt);
    EXPECT_EQ(held[0].bytes, std::string(512, '\xff'));
    EXPECT_EQ(fileBytes(folder / "disk.vhd")[bitmapAt + 1], file[bitmapAt + 1]);  // not before the commit
    ASSERT_EQ(device->writeHeldTables(), 0);
    EXPECT_EQ(fileBytes(folder / "disk.vhd").substr(bitmapAt, 512), std::string(512, '\xff'));
}

// Headers damaged or cut short: the reason, never a device.
TEST(FormatDeviceDamage, DamagedHeadersGiveTheirReason) {
    if (!qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils is needed";
    using Damage = std::function<void(std::string&)>;
    const auto flip = [](std::size_t at) { return Damage([at](std::string& f) { f[at] = static_cast<char>(f[at] ^ 0x01); }); };
    const auto flipFromEnd = [](std::size_t back) {
        return Damage([back](std::string& f) { f[f.size() - back] = static_cast<char>(f[f.size() - back] ^ 0x01); });
    };
    const auto cutTo = [](std::size_t length) { return Damage([length](std::string& f) { f.resize(length); }); };
    // A dynamic VHD's table entry set, or its header's block size, with the checksum made good.
    const auto vhdEntry = [](std::uint32_t sector) {
        return Damage([sector](std::string& f) { putBe32(f, be32(f, 512 + 20), sector); });
    };
    const Damage vhdBlockSize = [](std::string& f) {
        std::string header = f.substr(512, 1024);
        putBe32(header, 32, 3000);
        putBe32(header, 36, vhdChecksum(header, 36));
        f.replace(512, 1024, header);
    };
    const auto vdiField = [](std::size_t at, std::uint32_t value) { return Damage([at, value](std::string& f) { putLe32(f, at, value); }); };
    const auto vdiEntry = [](std::size_t index, std::uint32_t value) {
        return Damage([index, value](std::string& f) { putLe32(f, 512 + index * 4, value); });
    };
    struct Case {
        const char* name;
        std::vector<std::string> convert;  // qemu-img convert's options
        Damage damage;
        FormatProblem problem;
        std::string text;
    };
    const std::vector<std::string> dynamicVhd{"-O", "vpc"}, fixedVhd{"-O", "vpc", "-o", "subformat=fixed"}, vdi{"-O", "vdi"};
    const std::vector<Case> cases = {
        {"VHD footer's checksum", dynamicVhd, flipFromEnd(512 - 64), FormatProblem::FooterChecksum, "its footer's checksum fails"},
        {"VHD footer's copy", dynamicVhd, flip(64), FormatProblem::FooterCopyDiffers, "its footer's copy at the start differs from its footer"},
        {"VHD dynamic header's checksum", dynamicVhd, flip(512 + 36), FormatProblem::HeaderChecksum, "its dynamic header's checksum fails"},
        {"VHD cut in its blocks", dynamicVhd, cutTo(kMiB), FormatProblem::CutShort, "cut short"},
        {"VHD cut in its footer's copy", dynamicVhd, cutTo(300), FormatProblem::CutShort, "cut short"},
        {"VHD block size", dynamicVhd, vhdBlockSize, FormatProblem::Sizes, "its sizes do not add up"},
        {"VHD entry past the end", dynamicVhd, vhdEntry(0x00FFFFF0), FormatProblem::BlockPastEnd, "a block entry points past the file's end"},
        {"VHD entry on its table", dynamicVhd, vhdEntry(3), FormatProblem::BlockOverlaps, "a block entry overlaps its tables or another block"},
        {"fixed VHD footer's checksum", fixedVhd, flipFromEnd(512 - 65), FormatProblem::FooterChecksum, "its footer's checksum fails"},
        {"VDI signature", vdi, flip(65), FormatProblem::Signature, "its signature is wrong"},
        {"VDI cut in its header", vdi, cutTo(300), FormatProblem::CutShort, "cut short"},
        {"VDI cut in its blocks", vdi, cutTo(3 * kMiB), FormatProblem::CutShort, "cut short"},
        {"VDI version", vdi, vdiField(68, 0x00020000), FormatProblem::Version, "its version is not known"},
        {"VDI disk larger than its blocks", vdi, vdiField(368, 13 * kMiB), FormatProblem::Sizes, "its sizes do not add up"},
        {"VDI map past the end", vdi, vdiField(340, 64 * kMiB), FormatProblem::TablePastEnd, "its block table runs past the file's end"},
        {"VDI entry past the end", vdi, vdiEntry(0, 1000), FormatProblem::BlockPastEnd, "a block entry points past the file's end"},
        {"VDI entry given twice", vdi, vdiEntry(1, 0), FormatProblem::BlockOverlaps, "a block entry overlaps its tables or another block"},
        {"VDI count short", vdi, vdiField(388, 2), FormatProblem::BlockCount, "its count of blocks does not match its block table"},
    };
    TempFolder folder;
    putFileBytes(folder / "raw.img", rawDisk());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{"qemu-img", "convert", "-f", "raw"};
        words.insert(words.end(), c.convert.begin(), c.convert.end());
        words.insert(words.end(), {"raw.img", "disk.img"});
        std::remove((folder / "disk.img").c_str());
        mustRunTool(folder.path, words);
        std::string file = fileBytes(folder / "disk.img");
        // The format as its magic tells it before the damage.
        const ImageFormat format = imageFormatOf(file.substr(0, 512), file.substr(file.size() - 512), file.size());
        c.damage(file);
        putFileBytes(folder / "disk.img", file);
        FdHostFile host(folder / "disk.img");
        std::unique_ptr<FormatDevice> device;
        FormatProblem problem = FormatProblem::None;
        EXPECT_EQ(openFormatDevice(host, format, false, device, problem), EINVAL);
        EXPECT_FALSE(device);
        EXPECT_EQ(problem, c.problem);
        EXPECT_EQ(formatProblemWords(problem), c.text);
    }
}

}  // namespace
}  // namespace kedro::testing

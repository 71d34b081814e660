// Whole runs of the binary over the formats it reads and writes itself, made by qemu-img:
// raw, fixed and dynamic VHD, fixed and dynamic VDI, over a lived-in volume (free clusters
// hold a pattern, so every block is stored) and over a volume whose free clusters are zeros
// (which qemu-img convert leaves in blocks with no place in the file). After each exchange
// QEMU checks the VDI clean, a VHD's footer at its end (and its copy at the start) is valid
// and as it was, the format's own identity is as it was, and the disk converted to raw holds
// the same files as the same exchange made on a raw copy. A damaged header is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/exchange_image.h"
#include "support/lived_in_volume.h"
#include "support/process.h"
#include "support/qemu_images.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

struct Row {
    const char* name;
    std::string driver;                // qemu-img's
    std::vector<std::string> options;  // for qemu-img convert
    std::string shownAs;               // in the run's image line
    bool zeros = false;                // the volume's free clusters are zeros
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

const Row kRows[] = {
    {"Raw", "raw", {}, "raw"},
    {"FixedVhd", "vpc", {"-o", "subformat=fixed,force_size=on"}, "fixed VHD"},
    {"DynamicVhd", "vpc", {"-o", "force_size=on"}, "dynamic VHD"},
    {"FixedVdi", "vdi", {"-o", "static=on"}, "VDI"},
    {"DynamicVdi", "vdi", {}, "VDI"},
    {"DynamicVhdOverZeros", "vpc", {"-o", "force_size=on"}, "dynamic VHD", true},
    {"DynamicVdiOverZeros", "vdi", {}, "VDI", true},
};

std::string bytesOf(const std::string& file, std::uint64_t at, std::size_t count) {
    const std::string all = readWholeFile(file);
    return at + count <= all.size() ? all.substr(at, count) : std::string();
}

std::uint32_t bigEndian32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A VHD footer's checksum: the ones' complement of the sum of its bytes, its own four left out.
bool footerChecksumHolds(const std::string& footer) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < footer.size(); ++i) {
        if (i < 64 || i >= 68) sum += static_cast<unsigned char>(footer[i]);
    }
    return footer.size() == 512 && footer.compare(0, 8, "conectix") == 0 && ~sum == bigEndian32(footer, 64);
}

// What a format holds of its own that no exchange changes: a VHD's footer whole (its
// creator application, version and host, sizes, geometry, type and UUID) and a dynamic
// VHD's header; a VDI's header up to its count of allocated blocks (its text, signature,
// version, type, sizes), and its image, last-change, link and parent UUIDs.
std::string identityOf(const std::string& image, const std::string& driver) {
    const std::uint64_t length = std::filesystem::file_size(image);
    if (driver == "vpc") {
        const std::string footer = bytesOf(image, length - 512, 512);
        const bool dynamic = bigEndian32(footer, 60) == 3;
        return footer + (dynamic ? bytesOf(image, 512, 1024) : "");
    }
    if (driver == "vdi") return bytesOf(image, 0, 0x184) + bytesOf(image, 0x188, 0x40);
    return {};
}

// The disk the run works on, raw: a lived-in volume, or one on zeros whose server file is
// larger than a VHD's block, so that the new file must go into blocks the image lacks.
struct Source {
    std::unique_ptr<LivedInVolume> lived;
    std::unique_ptr<TempFolder> own;
    DiskImage raw;
    std::string folder, loaderPath = kLoader, serverPath = kServer;

    explicit Source(bool zeros) {
        if (!zeros) {
            VolumeRecipe recipe;
            recipe.name = "Fat16";
            recipe.sectors = 12000;
            lived = std::make_unique<LivedInVolume>(recipe);
            raw = lived->image;
            folder = lived->folder.path;
            loaderPath = lived->loaderPath;
            serverPath = lived->serverPath;
            return;
        }
        own = std::make_unique<TempFolder>();
        folder = own->path;
        raw = makeSmallHardDisk(folder + "/disk.img");
        samples::ServerSample server;
        server.tailLength = 2500000;
        putFile(raw, raw.volumes[0], kLoader, samples::makeLoader({}));
        putFile(raw, raw.volumes[0], kServer, samples::makeServer(server));
        putFile(raw, raw.volumes[0], "C:\\KEEP.DAT", Bytes(3000, 7));
    }
};

ProcessResult kedroOn(const std::string& folder, const std::string& image, const Source& source) {
    ProcessOptions options;
    options.captureErrors = true;
    return runProcess(KEDRO_BINARY, {"--image", image, "--yes", source.loaderPath, source.serverPath}, folder, "", options);
}

class NativeFormatRuns : public ::testing::TestWithParam<Row> {};

TEST_P(NativeFormatRuns, TheDiskIsTheRawCopysAndTheFormatAsItWas) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const Row& row = GetParam();
    const Source source(row.zeros);
    const std::string& folder = source.folder;
    const std::string image = folder + "/disk.fmt", copy = folder + "/copy.img", back = folder + "/back.img";
    std::vector<std::string> convert{"qemu-img", "convert", "-f", "raw", "-O", row.driver};
    convert.insert(convert.end(), row.options.begin(), row.options.end());
    convert.insert(convert.end(), {source.raw.path, image});
    mustRunTool(folder, convert);
    std::filesystem::copy_file(source.raw.path, copy);
    const std::string identity = identityOf(image, row.driver);
    const std::uintmax_t lengthBefore = std::filesystem::file_size(image);

    const ProcessResult result = kedroOn(folder, "disk.fmt", source);
    const std::string kind = row.shownAs == "raw" ? "" : row.shownAs + ", ";
    const std::string end = pathsShown(source.serverPath, source.loaderPath) + kInstalling + successText();
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + "  Disk image: disk.fmt (" + kind + "drive C: FAT16 at sector 2048)\n" + end);
    EXPECT_EQ(result.errors, "");
    EXPECT_FALSE(fileExists(std::filesystem::canonical(image).string() + "-journal"));
    const ProcessResult onCopy = kedroOn(folder, "copy.img", source);
    ASSERT_EQ(onCopy.status, 0) << onCopy.output;

    if (row.driver == "vdi") mustRunTool(folder, {"qemu-img", "check", "-q", image});
    if (row.driver == "vpc") {
        const std::uint64_t length = std::filesystem::file_size(image);
        const std::string footer = bytesOf(image, length - 512, 512);
        EXPECT_TRUE(footerChecksumHolds(footer)) << "a valid footer at the end";
        if (bigEndian32(footer, 60) == 3) {
            EXPECT_EQ(bytesOf(image, 0, 512), footer) << "its copy at the start, the same";
        }
    }
    EXPECT_EQ(identityOf(image, row.driver), identity) << "the format's own identity as it was";
    if (row.zeros) {
        EXPECT_GT(std::filesystem::file_size(image), lengthBefore) << "the new file took blocks the image lacked";
    }

    mustRunTool(folder, {"qemu-img", "convert", "-U", "-f", row.driver, "-O", "raw", image, back});
    DiskImage backImage = source.raw, copyImage = source.raw;
    backImage.path = back;
    copyImage.path = copy;
    EXPECT_TRUE(volumeIsClean(backImage, backImage.volumes[0]));
    const ImageFiles made = filesOf(backImage), byRaw = filesOf(copyImage);
    EXPECT_TRUE(made == byRaw) << "as the same exchange on a raw copy:" << differences(byRaw, made);
    if (source.lived) {
        // Every other file, entry, attribute and FAT as before, judged on the disk read back.
        std::filesystem::copy_file(back, source.raw.path, std::filesystem::copy_options::overwrite_existing);
        EXPECT_EQ(exchangeProblems(*source.lived), "");
        EXPECT_EQ(fsckProblems(*source.lived), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, NativeFormatRuns, ::testing::ValuesIn(kRows),
                         [](const auto& tested) { return std::string(tested.param.name); });

// A header that is damaged or cut short: refused with the format's own words, before the
// image's line, never as an input/output error; the image byte for byte as it was.
TEST(NativeFormatRefusals, ADamagedHeaderIsNotAValidImage) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    struct Case {
        const char* name;
        std::vector<std::string> convert;  // -O and options
        std::function<void(const std::string&)> damage;
        std::string message;
    };
    const auto flip = [](std::int64_t fromEnd, std::size_t at) {
        return [fromEnd, at](const std::string& image) {
            std::fstream file(image, std::ios::in | std::ios::out | std::ios::binary);
            const auto length = static_cast<std::int64_t>(std::filesystem::file_size(image));
            const std::int64_t where = (fromEnd != 0 ? length - fromEnd : 0) + static_cast<std::int64_t>(at);
            file.seekg(where);
            const char byte = static_cast<char>(file.get() ^ 0x5a);
            file.seekp(where);
            file.put(byte);
        };
    };
    const auto cut = [](const std::string& image) {
        std::filesystem::resize_file(image, std::filesystem::file_size(image) / 2);
    };
    const std::string refusal = "\a\n  ERROR: Disk image disk.fmt is not a valid ";
    const std::vector<Case> cases = {
        {"a fixed VHD's footer", {"-O", "vpc", "-o", "subformat=fixed,force_size=on"}, flip(512, 30),
         refusal + "fixed VHD image (its footer's checksum fails).\n\n"},
        {"a dynamic VHD's footer", {"-O", "vpc", "-o", "force_size=on"}, flip(512, 30),
         refusal + "dynamic VHD image (its footer's checksum fails).\n\n"},
        {"a dynamic VHD's copy of its footer", {"-O", "vpc", "-o", "force_size=on"}, flip(0, 30),
         refusal + "dynamic VHD image (its footer's copy at the start differs from its footer).\n\n"},
        {"a dynamic VDI cut short", {"-O", "vdi"}, cut, refusal + "VDI image (cut short).\n\n"},
        {"a fixed VDI cut short", {"-O", "vdi", "-o", "static=on"}, cut, refusal + "VDI image (cut short).\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Source source(true);
        std::vector<std::string> convert{"qemu-img", "convert", "-f", "raw"};
        convert.insert(convert.end(), c.convert.begin(), c.convert.end());
        convert.insert(convert.end(), {source.raw.path, source.folder + "/disk.fmt"});
        mustRunTool(source.folder, convert);
        c.damage(source.folder + "/disk.fmt");
        const std::string before = readWholeFile(source.folder + "/disk.fmt");
        for (const char* check : {"--check", ""}) {
            std::vector<std::string> words{"--image", "disk.fmt", source.loaderPath, source.serverPath};
            if (*check) words.insert(words.begin() + 2, check);
            ProcessOptions options;
            options.captureErrors = true;
            const ProcessResult result = runProcess(KEDRO_BINARY, words, source.folder, "", options);
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.output, kBanner + c.message);
            EXPECT_EQ(result.output.find("Input/output error"), std::string::npos);
            EXPECT_EQ(result.errors, "");
        }
        EXPECT_TRUE(readWholeFile(source.folder + "/disk.fmt") == before) << "the image as it was";
        EXPECT_FALSE(fileExists(source.folder + "/disk.fmt-journal"));
    }
}

}  // namespace
}  // namespace kedro::testing

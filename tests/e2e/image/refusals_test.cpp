// Whole runs of the binary refused before anything is written: a container that qemu-img
// check finds damaged or whose backing file is gone, and an image that another process
// holds open without a lock. Each is left byte for byte as it was, and the run's words are
// its own (never "Input/output error"); a container with leaked clusters only, and an image
// no longer held, are exchanged.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/qemu_images.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// A hard disk whose C: holds the server file, the loader and a file of the user's, made
// into `image` in the format of qemuFormats()'s row `format`.
struct Scene {
    TempFolder folder;
    DiskImage raw;
    LoaderSample loader;
    ServerSample server;
    std::string image;

    Scene(const std::string& format, const std::string& name = "disk.img") {
        raw = makeSmallHardDisk(folder / "raw.img");
        putFile(raw, raw.volumes[0], kServer, samples::makeServer(server));
        putFile(raw, raw.volumes[0], kLoader, samples::makeLoader(loader));
        putFile(raw, raw.volumes[0], "C:\\KEEP.DAT", Bytes(3000, 7));
        image = folder / name;
        qemuFormat(format).make(folder, raw.path, image);
    }
    ProcessResult run(const std::vector<std::string>& command = {"--image", "disk.img", kLoader, kServer}) const {
        ProcessOptions options;
        options.captureErrors = true;
        return runProcess(KEDRO_BINARY, command, folder.path, "", options);
    }
    void cutTo(std::uintmax_t length) const { std::filesystem::resize_file(image, length); }
    // The errors qemu-img check counts in the image: corruptions and failures of its own.
    std::string errorsJudged() const {
        ProcessOptions options;
        options.captureErrors = true;
        const ProcessResult result = runProcess(
            "/usr/bin/env", {"qemu-img", "check", "-U", "--output=json", image}, folder.path, "", options);
        std::smatch found;
        long errors = 0;
        for (const char* key : {"corruptions", "check-errors"}) {
            if (std::regex_search(result.output, found, std::regex("\"" + std::string(key) + "\": ([0-9]+)"))) {
                errors += std::stol(found[1]);
            }
        }
        return errors == 1 ? "1 error" : std::to_string(errors) + " errors";
    }
};

TEST(DiskImageRefusals, ADamagedContainerOrAMissingBackingFileIsRefusedAndLeftAsItWas) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    struct Case {
        const char* name;
        std::string format;
        std::function<std::string(const Scene&)> damage;  // the message after the banner
    };
    const std::vector<Case> cases = {
        {"a qcow2 cut in half", "Qcow2WithASnapshot",
         [](const Scene& s) {
             s.cutTo(std::filesystem::file_size(s.image) / 2);
             return "\a\n  ERROR: Disk image disk.img is damaged as a qcow2 image (" + s.errorsJudged() +
                    "); repair it with qemu-img check -r first.\n\n";
         }},
        {"a qcow2 whose backing file is gone", "Qcow2OverABackingFile",
         [](const Scene& s) {
             std::filesystem::rename(s.folder / "base.qcow2", s.folder / "base.qcow2.away");
             return std::string("\a\n  ERROR: Disk image disk.img needs its backing file base.qcow2, which cannot be opened.\n\n");
         }},
        {"a VHDX cut short", "Vhdx",
         [](const Scene& s) {
             s.cutTo(std::filesystem::file_size(s.image) / 2);
             return "\a\n  ERROR: Disk image disk.img is damaged as a VHDX image (" + s.errorsJudged() +
                    "); repair it with qemu-img check -r first.\n\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Scene scene(c.format);
        const std::string message = c.damage(scene);
        const Bytes before = readBytes(scene.image);
        const ProcessResult result = scene.run();
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner + message);
        EXPECT_EQ(result.output.find("Input/output error"), std::string::npos);
        EXPECT_EQ(result.errors, "") << "qemu-img's own words are never shown";
        EXPECT_TRUE(readBytes(scene.image) == before);
        EXPECT_FALSE(fileExists(scene.image + "-journal"));
    }
}

// A big-endian number of `bytes` bytes at `at`.
std::uint64_t bigEndianAt(const Bytes& bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
    return value;
}

TEST(DiskImageRefusals, AContainerWithLeakedClustersOnlyIsExchanged) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const Scene scene("Qcow2WithASnapshot");
    // One cluster more at the end of the file, counted as in use by the refcount block and
    // referred to by nothing: a leak, as a QEMU killed while it allocated leaves.
    Bytes bytes = readBytes(scene.image);
    const std::uint64_t cluster = std::uint64_t{1} << bigEndianAt(bytes, 20, 4);
    ASSERT_EQ(bigEndianAt(bytes, 96, 4), 4u) << "16-bit refcounts";
    const std::uint64_t block = bigEndianAt(bytes, static_cast<std::size_t>(bigEndianAt(bytes, 48, 8)), 8);
    const std::size_t leaked = (bytes.size() + cluster - 1) / cluster;
    ASSERT_LT(leaked, cluster / 2) << "the leaked cluster's count lies in the first refcount block";
    bytes.resize((leaked + 1) * cluster, 0);
    bytes[block + 2 * leaked + 1] = 1;
    ASSERT_TRUE(samples::writeFile(scene.image, bytes));
    ProcessOptions options;
    options.captureErrors = true;
    ASSERT_EQ(runProcess("/usr/bin/env", {"qemu-img", "check", "-q", scene.image}, scene.folder.path, "", options).status, 3)
        << "qemu-img check finds the leak alone";

    const ProcessResult result = scene.run();
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.substr(result.output.size() - successText().size()), successText());
    DiskImage back = scene.raw;
    back.path = scene.folder / "back.raw";
    convertToRaw(scene.folder, "qcow2", scene.image, back.path);
    EXPECT_TRUE(fileIn(back, back.volumes[0], kServer) == expectedTarget(scene.loader, scene.server));
    EXPECT_EQ(fileIn(back, back.volumes[0], "C:\\KEEP.DAT"), Bytes(3000, 7));
}

TEST(DiskImageRefusals, AnImageOpenInAnotherProcessIsRefusedWithItsNameUntilItLetsGo) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    for (const std::string format : {"Raw", "Qcow2WithASnapshot"}) {
        for (const int flags : {O_RDWR, O_RDONLY}) {
            SCOPED_TRACE(format + (flags == O_RDWR ? ", held for writing" : ", held for reading"));
            const Scene scene(format);
            const Bytes before = readBytes(scene.image);
            {
                const FileHolder holder(scene.image, flags);
                ProcessResult result = scene.run();
                EXPECT_EQ(result.status, 1);
                EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: Disk image disk.img is open in sleep (process " +
                                             std::to_string(holder.pid) + "); close it there first!\n\n");
                EXPECT_TRUE(readBytes(scene.image) == before);
                // Only a writer's lock refuses an inspection.
                result = scene.run({"--image", "disk.img", "--info", kServer});
                EXPECT_EQ(result.status, 0) << result.output;
                EXPECT_TRUE(readBytes(scene.image) == before);
            }
            const ProcessResult result = scene.run();
            EXPECT_EQ(result.status, 0) << result.output;
            EXPECT_EQ(result.output.substr(result.output.size() - successText().size()), successText());
        }
    }
}

}  // namespace
}  // namespace kedro::testing

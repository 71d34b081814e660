// DOS itself reads the image after an exchange: DOSBox mounts the disk as DOS would see it,
// lists the server's folder and copies the files out, and they are the new server file,
// the backup and the loader, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "support/disk_images.h"
#include "support/dosbox.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/qemu_images.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// Puts a loader and a server file into the last volume of a freshly made disk, runs the exchange
// on it and has DOSBox read the result. Each case chooses the disk, the format the exchange works
// on, and the wording and drive letter to expect. A format other than raw is converted to before
// the exchange and back afterwards, so DOSBox is given a raw disk either way. What DOS copies to a
// host folder is then compared with bytes worked out from the samples.
struct ReaderCase {
    const char* name;
    std::function<DiskImage(const std::string&)> make;  // the raw disk
    std::string driver;  // the format the exchange runs on, made from the raw disk
    std::string shown;   // the image line's words before the drive
    std::string sector;  // where C: begins
    char dosDrive;       // the letter DOSBox gives it
};

// GoogleTest finds this overload by argument type and prints the case's name instead of a dump of
// the struct's bytes.
void PrintTo(const ReaderCase& c, std::ostream* out) { *out << c.name; }

class DosReadsTheImage : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(DosReadsTheImage, ListsTheFolderAndCopiesOutTheNewFileAndTheBackup) {
    // Without DOSBox the test is skipped on a developer's machine but fails where CI is set, so a
    // build server cannot pass by leaving it out.
    const bool installed = dosboxInstalled();
    if (!installed && std::getenv("CI") == nullptr) GTEST_SKIP() << "dosbox is needed";
    ASSERT_TRUE(installed) << "CI installs dosbox";
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const ReaderCase& c = GetParam();
    TempFolder folder;
    const DiskImage raw = c.make(folder / "raw.img");
    const Volume& volume = raw.volumes.back();
    LoaderSample loader;
    ServerSample server;
    // The tail alone is over 65536 bytes, so even clusters of 32 KiB make a chain of three or
    // more, and a wrong link after the first cluster shows in the copies.
    server.tailLength = 70000;
    const Bytes serverBytes = samples::makeServer(server);
    const Bytes loaderBytes = samples::makeLoader(loader);
    putFile(raw, volume, kServer, serverBytes);
    putFile(raw, volume, kLoader, loaderBytes);
    const std::string image = c.driver == "raw" ? raw.path : folder / "disk.img";
    if (c.driver != "raw") mustRunTool(folder.path, {"qemu-img", "convert", "-f", "raw", "-O", c.driver, raw.path, image});

    const std::string name = std::filesystem::path(image).filename();
    const ProcessResult result = runProcess(KEDRO_BINARY, {"--image", name, kLoader, kServer}, folder.path);
    ASSERT_EQ(result.status, 0);
    // The shown words carry their own comma and space: "qcow2, " gives "(qcow2, drive C: ", and an
    // empty string gives "(drive C: ".
    ASSERT_EQ(result.output, kBanner + "  Disk image: " + name + " (" + c.shown + "drive C: " + volume.fatType +
                                 " at sector " + c.sector + ")\n" + pathsShown() + kInstalling + successText());

    // DOSBox mounts this copy, so the image the exchange wrote is not the one DOS works on.
    const std::string disk = folder / "dos.img";
    if (c.driver == "raw") {
        std::filesystem::copy_file(image, disk);
    } else {
        convertToRaw(folder, c.driver, image, disk);
    }
    const std::string host = folder / "host";
    std::filesystem::create_directory(host);
    const std::string drive(1, c.dosDrive);
    // The program calls the volume C: in every case, but DOS gives a floppy the letter A:, so the
    // mount and the paths follow dosDrive.
    const std::string mount = c.dosDrive == 'A' ? imgmountFloppy('A', disk) : imgmountHardDisk('C', disk, kSmallHardDiskGeometry);
    const ProcessResult dos = runDosbox(folder, host,
                                        {mount, "dir " + drive + ":\\VXSERVER > H:\\DIR.TXT", "copy " + drive + ":\\VXSERVER\\SERVER.EXE H:\\",
                                         "copy " + drive + ":\\VXSERVER\\SERVER.OLD H:\\", "copy " + drive + ":\\VXSERVER\\LOADER.EXE H:\\"});
    ASSERT_EQ(dos.status, 0) << dos.output;
    const std::string listing = readWholeFile(host + "/DIR.TXT");
    std::vector<std::string> files = filesListed(listing);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"LOADER.EXE", "SERVER.EXE", "SERVER.OLD"})) << listing;
    EXPECT_TRUE(readBytes(host + "/SERVER.EXE") == expectedTarget(loader, server));
    EXPECT_TRUE(readBytes(host + "/SERVER.OLD") == serverBytes);
    EXPECT_TRUE(readBytes(host + "/LOADER.EXE") == loaderBytes);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Images, DosReadsTheImage,
                         ::testing::Values(ReaderCase{"Floppy", makeFloppy, "raw", "", "0", 'A'},
                                           ReaderCase{"RawHardDisk", makeSmallHardDisk, "raw", "", "2048", 'C'},
                                           ReaderCase{"Qcow2HardDiskConvertedBack", makeSmallHardDisk, "qcow2", "qcow2, ", "2048", 'C'}),
                         [](const auto& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace kedro::testing

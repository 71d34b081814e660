// Exchanges inside disk images made by the tests, through the binary: a floppy, a hard disk
// with primary, extended and logical FAT partitions, a fixed VHD of it, and a hard disk
// whose partitions DOS cannot read take no drive letter.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "checks/confirmation.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"
#include "support/usage_text.h"

namespace kedro::testing {
namespace {

// Each row pairs a maker of an image with the drive letter the exchange is to use there. A maker
// writes its image at the path it is given and returns the list of volumes, from which the test
// takes sectors, FAT types and letters instead of fixing them itself. One maker can so serve
// several rows, as the floppy does for A: and C:.
struct ImageCase {
    const char* name;
    char drive;
    std::function<DiskImage(const std::string&)> make;
};

DiskImage hardDisk(const std::string& path) { return makeHardDisk(path); }
// The raw disk is first made beside the target under its own name with ".raw" added, so both files
// lie in the test's folder and the VHD alone is named disk.img.
DiskImage fixedVhd(const std::string& path) { return makeFixedVhd(makeHardDisk(path + ".raw"), path); }

// The reference returned points into the image's own list, so the image must outlive it. Letters,
// not sectors, tell the entries apart: on a floppy A: and C: are two entries for one volume. A
// letter the image lacks throws, so a wrong row fails at once instead of working on another drive.
const Volume& volumeOf(const DiskImage& image, char letter) {
    for (const Volume& volume : image.volumes) {
        if (volume.letter == letter) return volume;
    }
    throw std::runtime_error("no such drive");
}

// The line kedro prints for the chosen volume. A raw image has an empty kind and gives "(drive C:
// FAT16 at sector ...", while a kind of "fixed VHD" puts "fixed VHD, " before the drive. The name
// disk.img is fixed here, so a test that compares with this line must give its image that name.
std::string diskImageLine(const DiskImage& image, const Volume& volume) {
    return "  Disk image: disk.img (" + (image.kind.empty() ? std::string() : image.kind + ", ") + "drive " +
           volume.letter + ": " + volume.fatType + " at sector " + std::to_string(volume.firstSector) + ")\n";
}

// The run starts inside the temporary folder, so disk.img and LOADER.EXE can be given as bare
// names and the expected messages do not depend on where that folder lies. The default input is
// empty.
ProcessResult kedro(const TempFolder& folder, const std::vector<std::string>& arguments, const std::string& input = "") {
    return runProcess(KEDRO_BINARY, arguments, folder.path, input);
}

// GoogleTest finds this function by the type of its argument and prints the row's name when a test
// fails; without it the row would be shown as raw bytes.
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class DiskImageExchange : public ::testing::TestWithParam<ImageCase> {};

// Files are placed in every volume, the exchange is run in one of them, and then the new file, its
// backup, the folder's listing, the neighbours and the other volumes are read back from the image.
// The row's drive letter runs through all the paths, so the same steps serve every kind of image.
TEST_P(DiskImageExchange, TheNewFileIsTheHostExchangesAndNothingElseChanges) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ImageCase& c = GetParam();
    TempFolder folder;
    const DiskImage image = c.make(folder / "disk.img");
    const Volume& volume = volumeOf(image, c.drive);
    LoaderSample loader;
    ServerSample server;
    server.tailLength = 70000;
    const Bytes serverBytes = samples::makeServer(server);
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader)));
    // A string of one character is built first because adding a literal to a plain char would be
    // pointer arithmetic, not joining. For drive D the path is D:\VXSERVER\SERVER.EXE.
    const std::string serverPath = std::string(1, c.drive) + ":\\VXSERVER\\SERVER.EXE";
    putFile(image, volume, serverPath, serverBytes);
    putFile(image, volume, std::string(1, c.drive) + ":\\VXSERVER\\KEEP.DAT", Bytes(3000, 7));
    // A floppy is both A: and C:: each volume once.
    std::vector<Volume> volumes;
    // Only the last volume kept is compared, which is enough while entries for one volume stand
    // side by side. On the floppy A: is kept and C:, also at sector 0, is skipped, so even the row
    // for C: writes and checks OTHER.TXT through A:.
    for (const Volume& each : image.volumes) {
        if (volumes.empty() || volumes.back().firstSector != each.firstSector) volumes.push_back(each);
    }
    for (const Volume& each : volumes) {
        // The filling is the drive's own letter, 100 bytes of 67 for C: and 100 of 68 for D:, so a
        // file written to or read from the wrong volume would not match.
        putFile(image, each, std::string(1, each.letter) + ":\\OTHER.TXT", Bytes(100, static_cast<std::uint8_t>(each.letter)));
    }
    // Taken after the last file is put in and before the run, so that only kedro's own writes can
    // make a difference. The whole file is read once into a local, since both ends of the range
    // must come from the same buffer. On a raw image these are merely the disk's last 512 bytes.
    const Bytes footerBefore = [&] {
        const Bytes all = readBytes(image.path);
        return Bytes(all.end() - 512, all.end());
    }();

    std::string typed = serverPath;
    // Only the drive letter is made small: 'D' is 68, less 65 and plus 97 is 100, 'd'. The output
    // below is still expected to show the path with its capital letter.
    typed[0] = static_cast<char>(typed[0] - 'A' + 'a');  // paths in the image are folded to upper case
    const ProcessResult result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", typed});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + diskImageLine(image, volume) + pathsShown(serverPath, "LOADER.EXE") +
                                 kInstalling + successText());
    // A file that is missing comes back as an empty optional, which equals no bytes at all, so
    // this one comparison checks both that the file is there and what it holds.
    EXPECT_EQ(fileIn(image, volume, serverPath), expectedTarget(loader, server));
    EXPECT_EQ(fileIn(image, volume, std::string(1, c.drive) + ":\\VXSERVER\\SERVER.OLD"), serverBytes);
    std::vector<std::string> names = namesIn(image, volume, std::string(1, c.drive) + ":\\VXSERVER");
    // The listing is sorted because the order of entries in a FAT folder depends on which slots
    // were used; the expected list is in the same byte order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"KEEP.DAT", "SERVER.EXE", "SERVER.OLD"})) << "no SERVER$$.SWP is left";
    EXPECT_EQ(fileIn(image, volume, std::string(1, c.drive) + ":\\VXSERVER\\KEEP.DAT"), Bytes(3000, 7));
    // The volumes the exchange had no business in are checked as well, so a write that used the
    // wrong partition's first sector would show up as a changed file or a damaged FAT.
    for (const Volume& each : volumes) {
        EXPECT_EQ(fileIn(image, each, std::string(1, each.letter) + ":\\OTHER.TXT"),
                  Bytes(100, static_cast<std::uint8_t>(each.letter)));
        EXPECT_TRUE(volumeIsClean(image, each));
    }
    const Bytes after = readBytes(image.path);
    EXPECT_EQ(Bytes(after.end() - 512, after.end()), footerBefore) << "the last 512 bytes (a VHD's footer) stay";
}

// The row's name becomes the end of the test's name, so it must be unique in this list and hold
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Images, DiskImageExchange,
                         ::testing::Values(ImageCase{"FloppyA", 'A', makeFloppy}, ImageCase{"FloppyC", 'C', makeFloppy},
                                           ImageCase{"HardDiskPrimaryC", 'C', hardDisk},
                                           ImageCase{"HardDiskLogicalD", 'D', hardDisk},
                                           ImageCase{"HardDiskSecondPrimaryE", 'E', hardDisk},
                                           ImageCase{"FixedVhdD", 'D', fixedVhd},
                                           ImageCase{"BehindOtherPartitionsC", 'C', makeHardDiskBehindOtherPartitions},
                                           ImageCase{"BehindOtherPartitionsLogicalD", 'D', makeHardDiskBehindOtherPartitions},
                                           ImageCase{"BehindOtherPartitionsE", 'E', makeHardDiskBehindOtherPartitions}),
                         [](const auto& tested) { return std::string(tested.param.name); });

// ---- Refusals: the image stays as it was, byte for byte.

struct Refusal {
    const char* name;
    // Called after the floppy is made but before the loader and server are built from their
    // samples, so a row can change a field of either sample and have it reach the files.
    std::function<void(const TempFolder&, const DiskImage&, LoaderSample&, ServerSample&)> prepare;
    // It may hold zero bytes. A row with such bytes must give the literal's length to std::string,
    // as "LUKS\xba\xbe\0\1" with 8 does; otherwise the string would end at the first zero.
    std::string header;  // written over the image's first bytes once the files are in
    std::string input;
    std::function<std::string(const DiskImage&)> message;  // after the banner
    // False leaves the server file out of the image, so the run meets a path that does not exist.
    // Rows that do not name it get true.
    bool placeServer = true;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

// The mode "r+b" writes over the first bytes and keeps the rest and the length of the image; "wb"
// would empty it first.
void writeHeader(const DiskImage& image, const std::string& header) {
    std::FILE* file = std::fopen(image.path.c_str(), "r+b");
    std::fwrite(header.data(), 1, header.size(), file);
    std::fclose(file);
}

class DiskImageRefusal : public ::testing::TestWithParam<Refusal> {};

const std::string kServerInImage = "C:\\VXSERVER\\SERVER.EXE";

// Every row ends with status 1, the banner and exactly its message, and an image equal to the one
// the run was given. That holds for a question answered with n just as for a header refused at the
// start.
TEST_P(DiskImageRefusal, EndsWithItsMessageAndLeavesTheImageAsItWas) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Refusal& c = GetParam();
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    LoaderSample loader;
    ServerSample server;
    c.prepare(folder, image, loader, server);
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader)));
    if (c.placeServer) putFile(image, image.volumes[1], kServerInImage, samples::makeServer(server));
    // The header must come last: it overwrites the floppy's boot sector, after which no file could
    // be put in. The copy for the comparison is read after this, so it already contains the
    // header.
    if (!c.header.empty()) writeHeader(image, c.header);
    const Bytes before = readBytes(image.path);
    const ProcessResult result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", kServerInImage}, c.input);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + c.message(image));
    EXPECT_TRUE(readBytes(image.path) == before) << "the image is unchanged";
}

// What diskImageLine gives for the floppy's C:. Rows that are refused by their header do not
// expect this line, since the refusal comes before it.
const std::string kFloppyLine = "  Disk image: disk.img (drive C: FAT12 at sector 0)\n";

std::string convertFirst(const std::string& kind) {
    return "\a\n  ERROR: disk.img is a " + kind + " disk image; convert it to a raw image first (qemu-img convert -O raw).\n\n";
}

std::string cannotWrite(const std::string& kind) {
    return "\a\n  ERROR: Disk image disk.img is a " + kind + " image, which kedro cannot write.\n\n";
}

std::string encrypted() { return "\a\n  ERROR: Disk image disk.img is encrypted; kedro cannot open it.\n\n"; }

// For rows whose refusal comes from the header or from the missing server file, and which need
// nothing special in the samples.
void noChange(const TempFolder&, const DiskImage&, LoaderSample&, ServerSample&) {}

// In the header rows the padding puts a field at its offset. For DifferencingVhd 24 + 36 bytes
// bring the disk type 4 to offset 60 of the footer; for EncryptedQcow2 8 + 24 bytes bring the
// encryption method 2 to offset 32 of the header. A change in one length must be made up in the
// other.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiskImageRefusal,
    ::testing::Values(
        Refusal{"IncompatibleLoader",
                [](const TempFolder&, const DiskImage&, LoaderSample& loader, ServerSample&) {
                    loader.typeString = "NEC PC98 loader";
                },
                "", "",
                [](const DiskImage&) {
                    // Neither the paths nor a question are expected here: a type that does not
                    // match ends the run before both. Levels 2 for the loader and 1 for the server
                    // are the samples' defaults.
                    return kFloppyLine + "\a\n  ERROR: Loader Type Strings do not match!\n\n" +
                           typesAndLevels("2", "1", "\"NEC PC98 loader\"", "\"DOS/V Loader\"");
                }},
        Refusal{"AnsweredNo",
                [](const TempFolder&, const DiskImage&, LoaderSample&, ServerSample& server) { server.loaderLevel = 2; }, "", "n",
                [](const DiskImage&) {
                    // The server's level was raised to 2, equal to the loader's, and a tie already
                    // counts as "the same or newer", so the run asks. The paths have been shown by
                    // then, yet the image must still be untouched.
                    return kFloppyLine + pathsShown(kServerInImage, "LOADER.EXE") +
                           "\a  WARNING: The Server File contains a loader that is the same or newer\n"
                           "           than the Loader File you are attempting to swap in!\n\n" +
                           typesAndLevels("2", "2") + "  Do you want to continue anyway (y/n)? \n\n  Program terminated by user.\n";
                }},
        Refusal{"MissingServerFile", noChange, "", "",
                [](const DiskImage&) {
                    return kFloppyLine + "\a\n  Error opening file " + kServerInImage + " : No such file or directory\n\n\n";
                },
                false},
        // Refused by their headers alone, before any qemu-nbd starts.
        Refusal{"DifferencingVhd", noChange, std::string("conectix\0\0\0\2\0\1\0\0\0\0\0\0\0\0\2\0", 24) +
                                                 std::string(36, '\0') + std::string("\0\0\0\4", 4),
                "", [](const DiskImage&) { return convertFirst("differencing VHD"); }},
        Refusal{"QcowVersion1", noChange, std::string("QFI\xfb\0\0\0\1", 8) + std::string(32, '\0'), "",
                [](const DiskImage&) { return cannotWrite("qcow"); }},
        Refusal{"Bochs", noChange, "Bochs Virtual HD Image", "", [](const DiskImage&) { return cannotWrite("bochs"); }},
        Refusal{"Cloop", noChange, "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0\n", "",
                [](const DiskImage&) { return cannotWrite("cloop"); }},
        Refusal{"Luks", noChange, std::string("LUKS\xba\xbe\0\1", 8), "", [](const DiskImage&) { return encrypted(); }},
        Refusal{"EncryptedQcow2", noChange, std::string("QFI\xfb\0\0\0\3", 8) + std::string(24, '\0') + std::string("\0\0\0\2", 4),
                "", [](const DiskImage&) { return encrypted(); }}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(DiskImageRefusal, ADriveTheImageLacksIsRefused) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    // Partitions DOS cannot read take no letter: both disks have the FAT drives C: to E:.
    // Each partition then says its drive or why it has none, in the table's numbering.
    const std::vector<std::pair<DiskImage (*)(const std::string&), std::string>> disks = {
        {makeHardDisk,
         "  Partition 1: drive C: (FAT16)\n"
         "  Partition 3: drive E: (FAT16)\n"
         "  Partition 5: drive D: (FAT32)\n"},
        {makeHardDiskBehindOtherPartitions,
         "  Partition 1: not formatted\n"
         "  Partition 2: drive C: (FAT16)\n"
         "  Partition 4: drive E: (FAT16)\n"
         "  Partition 5: not formatted\n"
         "  Partition 6: drive D: (FAT16)\n"},
    };
    // Each disk gets a folder of its own, as both are named disk.img. No server file is put in:
    // the missing drive must be reported before any path is looked up.
    for (const auto& [make, partitions] : disks) {
        TempFolder folder;
        const DiskImage image = make(folder / "disk.img");
        ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
        const ProcessResult result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", "F:\\SERVER.EXE"});
        EXPECT_EQ(result.status, 1);
        // The drives are listed by letter but the partitions by number. The first FAT primary
        // takes C:, the logical drives follow, and the remaining primary comes last, so on the
        // first disk partition 5 is D: and partition 3 is E:.
        EXPECT_EQ(result.output, kBanner +
                                     "\a\n  ERROR: Disk image disk.img has no FAT drive F: (its FAT drives: C: D: E:)!\n\n" +
                                     partitions);
    }
}

TEST(DiskImageRefusal, AnImageAnEmulatorHoldsIsInUse) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    putFile(image, image.volumes[1], kServerInImage, samples::makeServer({}));
    const Bytes before = readBytes(image.path);
    // As QEMU holds its images: an open file description lock on a few bytes.
    const int fd = ::open(image.path.c_str(), O_RDONLY);
    // The braces set every field to zero, which matters for l_pid: the kernel refuses an open file
    // description lock when it is not 0.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    // This kind of lock belongs to the open descriptor and not to the process, so it lasts until
    // fd is closed, which must be after the run. An ordinary POSIX lock would be dropped as soon
    // as this process closed any other descriptor of the image.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    const ProcessResult result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", kServerInImage});
    ::close(fd);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: Disk image disk.img is in use by another program!\n\n");
    EXPECT_TRUE(readBytes(image.path) == before);
}

TEST(DiskImageReading, CheckAndInfoReadOnly) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    putFile(image, image.volumes[1], kServerInImage, samples::makeServer({}));
    const Bytes before = readBytes(image.path);
    ProcessResult result = kedro(folder, {"--image", "disk.img", "--check", "LOADER.EXE", kServerInImage});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + kFloppyLine + pathsShown(kServerInImage, "LOADER.EXE") +
                                 "  The exchange can go ahead.\n");
    // The path is typed in small letters and must be shown in capitals, as for an exchange.
    result = kedro(folder, {"--image", "disk.img", "--info", "c:\\vxserver\\server.exe"});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find(kFloppyLine + "\n  File: " + kServerInImage + "\n    Kind:                 server file\n"),
              std::string::npos)
        << result.output;
    // As JSON the document is all of standard output; the image's line goes to standard error.
    ProcessOptions options;
    // Standard error is captured apart from standard output here, so that the test can tell on
    // which of the two the image's line appears.
    options.captureErrors = true;
    result = runProcess(KEDRO_BINARY, {"--image", "disk.img", "--info", "--json", kServerInImage}, folder.path, "", options);
    EXPECT_EQ(result.status, 0);
    // Searching backwards from position 0 can match only at the very start, so this also proves
    // that no banner comes before the document. A backslash is doubled once for JSON and again for
    // C++, hence four in the source.
    EXPECT_EQ(result.output.rfind("{\"files\": [\n  {\"path\": \"C:\\\\VXSERVER\\\\SERVER.EXE\", \"kind\": \"server\"", 0), 0u)
        << result.output;
    EXPECT_EQ(result.errors, kFloppyLine);
    // One comparison covers all three runs, the check and both reports.
    EXPECT_TRUE(readBytes(image.path) == before);
}

TEST(DiskImageReading, AnAnswerGivenAheadAfterTheImageAndAThirdPathRefusedWithTheImageUntouched) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    ServerSample server;
    server.loaderLevel = 2;  // a run asks
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    putFile(image, image.volumes[1], kServerInImage, samples::makeServer(server));
    const Bytes before = readBytes(image.path);
    ProcessResult result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", kServerInImage, "THIRD"});
    EXPECT_EQ(result.status, 1);
    // The count of paths is refused before the image's line is printed.
    EXPECT_EQ(result.output, kBanner + kTooManyArguments);
    EXPECT_TRUE(readBytes(image.path) == before);
    result = kedro(folder, {"--image", "disk.img", "--yes", "LOADER.EXE", kServerInImage});
    EXPECT_EQ(result.status, 0);
    // Nothing is typed in this run: the y after the question is printed by kedro for --yes. The
    // option stands after the image's name and before the paths, so it must not be taken for
    // either.
    EXPECT_EQ(result.output, kBanner + kFloppyLine + pathsShown(kServerInImage, "LOADER.EXE") +
                                 questionAsked("2", "2") + "y\n\n" + kInstalling + successText());
    EXPECT_EQ(fileIn(image, image.volumes[1], kServerInImage), expectedTarget({}, server));
}

TEST(DiskImageReading, ARestoreInTheImageGivesTheOldFileBackAndAnOutputGoesBesideIt) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeHardDisk(folder / "disk.img");
    const Volume& d = image.volumes[1];
    LoaderSample loader;
    ServerSample server;
    const Bytes serverBytes = samples::makeServer(server);
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader)));
    const std::string serverPath = "D:\\VXSERVER\\SERVER.EXE";
    putFile(image, d, serverPath, serverBytes);

    // Goes first because it leaves the server file alone, so the exchange after it still starts
    // from the original.
    ProcessResult result = kedro(folder, {"--image", "disk.img", "--output", "D:\\NEW.EXE", "LOADER.EXE", serverPath});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(fileIn(image, d, "D:\\NEW.EXE"), expectedTarget(loader, server));
    EXPECT_EQ(fileIn(image, d, serverPath), serverBytes) << "--output leaves the server file";

    ASSERT_EQ(kedro(folder, {"--image", "disk.img", "LOADER.EXE", serverPath}).status, 0);
    // The restore swaps the two files: SERVER.OLD, the original kept by the exchange, becomes
    // SERVER.EXE again, and the exchanged file takes the name SERVER.OLD.
    result = kedro(folder, {"--image", "disk.img", "--restore", serverPath});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + diskImageLine(image, d) + "\n\n  The Server file " + serverPath +
                                 " has been restored from D:\\VXSERVER\\SERVER.OLD.\n"
                                 "  The replaced Server file has been renamed to SERVER.OLD.\n\n");
    EXPECT_EQ(fileIn(image, d, serverPath), serverBytes);
    EXPECT_EQ(fileIn(image, d, "D:\\VXSERVER\\SERVER.OLD"), expectedTarget(loader, server));
    EXPECT_FALSE(fileIn(image, d, "D:\\VXSERVER\\SERVER$$.SWP").has_value());
    for (const Volume& each : image.volumes) EXPECT_TRUE(volumeIsClean(image, each));
}

TEST(DiskImageBackups, ASecondRunKeepsTheOriginalAndTheSameLoaderAgainChangesNothing) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeHardDisk(folder / "disk.img");
    const Volume& c = image.volumes[0];
    LoaderSample first, second;
    second.length = 7000;
    // The first loader has level 2, so level 3 is newer than what the first run installed and the
    // second run asks no question; the output expected below has none.
    second.loaderLevel = 3;
    ServerSample server;
    const Bytes serverBytes = samples::makeServer(server);
    const std::string serverPath = "C:\\VXSERVER\\SERVER.EXE";
    putFile(image, c, serverPath, serverBytes);
    ASSERT_TRUE(samples::writeFile(folder / "FIRST.EXE", samples::makeLoader(first)));
    ASSERT_TRUE(samples::writeFile(folder / "SECOND.EXE", samples::makeLoader(second)));
    ASSERT_EQ(kedro(folder, {"--image", "disk.img", "FIRST.EXE", serverPath}).status, 0);

    ProcessResult result = kedro(folder, {"--image", "disk.img", "SECOND.EXE", serverPath});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + diskImageLine(image, c) + pathsShown(serverPath, "SECOND.EXE") + kInstalling +
                                 "\n\n  The new Loader file SECOND.EXE has been successfully installed.\n  The original "
                                 "Server file has been renamed to SERVER.OLD.\n  The earlier backup has been renamed to "
                                 "SERVER.OL1.\n\n");
    EXPECT_EQ(fileIn(image, c, "C:\\VXSERVER\\SERVER.OL1"), serverBytes) << "the original is kept";
    // The backups move down by one: the original goes from SERVER.OLD to SERVER.OL1, and the
    // result of the first run becomes SERVER.OLD.
    EXPECT_EQ(fileIn(image, c, "C:\\VXSERVER\\SERVER.OLD"), expectedTarget(first, server));
    // The expected file is built from the original server, not from the first run's result: the
    // second loader replaces the first and is not added to it.
    EXPECT_EQ(fileIn(image, c, serverPath), expectedTarget(second, server));

    // The same exchange again is found before the question: nothing is asked, nothing changes.
    const Bytes exchanged = readBytes(image.path);
    // The loader now in the server file has the same level, 3, which by itself would lead to the
    // question. The y is there so that, if it were asked, the run would go on and the comparisons
    // below would fail.
    result = kedro(folder, {"--image", "disk.img", "SECOND.EXE", serverPath}, "y");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + diskImageLine(image, c) + pathsShown(serverPath, "SECOND.EXE") +
                                 "\n\n  The Loader file SECOND.EXE is already installed in " + serverPath +
                                 "; nothing was changed.\n\n");
    EXPECT_TRUE(readBytes(image.path) == exchanged) << "the image is byte for byte as it was";
    std::vector<std::string> names = namesIn(image, c, "C:\\VXSERVER");
    std::sort(names.begin(), names.end());
    // No further backup may appear, and SERVER.OL1 must still be the original; '1' sorts before
    // 'D', hence the order.
    EXPECT_EQ(names, (std::vector<std::string>{"SERVER.EXE", "SERVER.OL1", "SERVER.OLD"}));
    EXPECT_EQ(fileIn(image, c, "C:\\VXSERVER\\SERVER.OL1"), serverBytes);
    for (const Volume& each : image.volumes) EXPECT_TRUE(volumeIsClean(image, each));
}

}  // namespace
}  // namespace kedro::testing

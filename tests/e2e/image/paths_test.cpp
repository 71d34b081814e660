// The paths of a run inside a disk image, through the binary: names DOS cannot read are
// refused before the image is opened, a drive the image lacks is refused for every kind of
// path, the disk image's line names the server's drive, mtools takes nothing from the
// caller's settings, and each partition tells its drive or why it has none.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "checks/confirmation.h"
#include "cli/run_sequence.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// Each test works in its own TempFolder: it builds an image there, runs the binary with that
// folder as working directory, and compares the exit status and the printed text. Because the
// folder is the working directory, an image or host file can be given, and is expected back in
// messages, by its bare name. A path with a drive letter means a file inside the image, a bare
// name one in the folder. Refused runs are compared from the banner to the last newline; after
// successful ones the files are also read back out of the image and compared with expectedTarget.
ProcessResult kedro(const TempFolder& folder, const std::vector<std::string>& arguments) {
    return runProcess(KEDRO_BINARY, arguments, folder.path);
}

const std::string kServerIn = "C:\\VXSERVER\\SERVER.EXE";

struct CommandCase {
    // Goes into SCOPED_TRACE, so a failure inside the loop tells which row it came from.
    const char* name;
    std::vector<std::string> arguments;  // after --image IMAGE
    std::string expected;                // after the banner
};

// The image is never opened: it is not even there.
TEST(DiskImagePaths, ANameDosCannotReadIsRefusedBeforeTheImageIsOpened) {
    // Takes the path as the run prints it, which is not always as typed: the row with
    // c:\vxserver\s*rver.exe expects it in capitals.
    const auto invalid = [](const std::string& path) { return "\a\n  ERROR: " + path + " is not a valid DOS path!\n\n"; };
    // Each refused row breaks one rule in an otherwise usable command: a wildcard, two dots in a
    // name, a .. part, a character outside ASCII (the three bytes are one euro sign), a
    // four-letter extension, an empty part between two backslashes. The last row has a bad path
    // too, but only one path, so the wrong number of arguments is reported before the path is
    // looked at.
    const std::vector<CommandCase> cases = {
        {"a wildcard in the server path", {"LOADER.EXE", "C:\\VXSERVER\\S?RVER.EXE"}, invalid("C:\\VXSERVER\\S?RVER.EXE")},
        {"shown as the run holds it", {"LOADER.EXE", "c:\\vxserver\\s*rver.exe"}, invalid("C:\\VXSERVER\\S*RVER.EXE")},
        {"the loader in the image", {"C:\\LOADER.EXE.BAK", kServerIn}, invalid("C:\\LOADER.EXE.BAK")},
        {"--output", {"--output", "C:\\NEWSERVER.EXE", "LOADER.EXE", kServerIn}, invalid("C:\\NEWSERVER.EXE")},
        {"--restore", {"--restore", "C:\\VXSERVER\\..\\SERVER.EXE"}, invalid("C:\\VXSERVER\\..\\SERVER.EXE")},
        {"--info", {"--info", kServerIn, "C:\\\xe2\x82\xac.EXE"}, invalid("C:\\\xe2\x82\xac.EXE")},
        {"--check", {"--check", "LOADER.EXE", "C:\\VXSERVER\\SERVER.EXEC"}, invalid("C:\\VXSERVER\\SERVER.EXEC")},
        {"a ? after --", {"--", "C:\\?", kServerIn}, invalid("C:\\?")},
        {"an empty part", {"LOADER.EXE", "C:\\VXSERVER\\\\SERVER.EXE"}, invalid("C:\\VXSERVER\\\\SERVER.EXE")},
        {"a ? in the first path still asks for the usage text", {"C:\\?"},
         usageText(kDefaultLoaderPath, kDefaultServerPath)},
    };
    TempFolder folder;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The image option has to come before the row's own arguments: one row starts with --, and
        // what follows that is taken as a path even if it looks like an option.
        std::vector<std::string> arguments = {"--image", "none.img"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult result = kedro(folder, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner + c.expected);
    }
}

// Every kind of path in a drive the image lacks ends with the refusal, never with a crash.
TEST(DiskImagePaths, ADriveTheImageLacksIsRefusedForEveryKindOfPath) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "floppy.img");
    putFile(image, image.volumes[1], kServerIn, samples::makeServer({}));
    // The loader on the host and the server in C: both exist, so the missing drive D: is what is
    // left for a run to refuse.
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    // Read once, before the loop, and not refreshed: a row that altered the image would fail here
    // and in the rows after it too.
    const Bytes before = readBytes(image.path);
    const std::string noD = "\a\n  ERROR: Disk image floppy.img has no FAT drive D: (its FAT drives: A: C:)!\n\n";
    const std::vector<CommandCase> cases = {
        {"the output", {"--output", "D:\\NEW.EXE", "LOADER.EXE", kServerIn}, noD},
        {"the loader", {"D:\\LOADER.EXE", kServerIn}, noD},
        {"the server", {"LOADER.EXE", "D:\\VXSERVER\\SERVER.EXE"}, noD},
        {"the backup, as a restore takes it", {"--restore", "D:\\VXSERVER\\SERVER.EXE"}, noD},
        {"a dry run", {"--check", "LOADER.EXE", "D:\\VXSERVER\\SERVER.EXE"}, noD},
        {"--info", {"--info", kServerIn, "D:\\SERVER.EXE"}, noD},
    };
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"--image", "floppy.img"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ProcessResult result = kedro(folder, arguments);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner + c.expected);
        EXPECT_TRUE(readBytes(image.path) == before) << "the image is unchanged";
    }
}

// Three paths in three different drives make the first run decisive: output in E:, loader in C:,
// server in D:, and the line must say D:. In the second run only the output is in the image, so
// its drive C: is the one named.
TEST(DiskImagePaths, TheLineNamesTheServersDriveElseTheFirstPathInTheImage) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeHardDisk(folder / "disk.img");
    // The references rely on the order of the volumes, C: then D: then E:; the paths used with
    // them below carry the same letters.
    const Volume &c = image.volumes[0], &d = image.volumes[1], &e = image.volumes[2];
    LoaderSample loader;
    ServerSample server;
    const Bytes serverBytes = samples::makeServer(server);
    putFile(image, c, "C:\\LOADER.EXE", samples::makeLoader(loader));
    putFile(image, d, "D:\\VXSERVER\\SERVER.EXE", serverBytes);
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader)));
    ASSERT_TRUE(samples::writeFile(folder / "SERVER.EXE", serverBytes));

    ProcessResult result =
        kedro(folder, {"--image", "disk.img", "--output", "E:\\NEW.EXE", "C:\\LOADER.EXE", "D:\\VXSERVER\\SERVER.EXE"});
    EXPECT_EQ(result.status, 0) << result.output;
    // Searching backwards from position 0 can match only at position 0, so this asks whether the
    // output begins with the text. What follows the disk image's line is not compared here.
    EXPECT_EQ(result.output.rfind(kBanner + "  Disk image: disk.img (drive D: FAT32 at sector 36864)\n", 0), 0u)
        << result.output;
    EXPECT_EQ(fileIn(image, e, "E:\\NEW.EXE"), expectedTarget(loader, server));

    // The server on the host: the first path that is in the image, the new file here.
    result = kedro(folder, {"--image", "disk.img", "--output", "C:\\NEW.EXE", "LOADER.EXE", "SERVER.EXE"});
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output.rfind(kBanner + "  Disk image: disk.img (drive C: FAT16 at sector 2048)\n", 0), 0u)
        << result.output;
    EXPECT_EQ(fileIn(image, c, "C:\\NEW.EXE"), expectedTarget(loader, server));
    // Done once after both runs, and for D: as well, which was only read from.
    for (const Volume& each : image.volumes) EXPECT_TRUE(volumeIsClean(image, each));
}

// Sets the variables for its lifetime, and puts the caller's back.
class Environment {
public:
    // Give each name once per object. The values are put back in the order they were saved, so for
    // a repeated name the last one put back would be the value set by its first entry, not the
    // caller's.
    explicit Environment(const std::vector<std::pair<std::string, std::string>>& variables) {
        for (const auto& [name, value] : variables) {
            // The old value is copied into a string before setenv runs, because the pointer getenv
            // returns may no longer be valid once the variable is changed.
            const char* old = std::getenv(name.c_str());
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // A variable that was not set before is removed again rather than set to an empty string,
    // since programs can tell the two apart.
    ~Environment() {
        for (const auto& [name, old] : saved_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    // An empty optional means the variable was not set; an optional holding an empty string means
    // it was set to nothing.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DiskImagePaths, NothingOfTheCallersMtoolsSettingsReachesARun) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    // The settings files live in a folder apart from the working directory, so they are reached
    // through the variables set below and not by lying next to the image.
    TempFolder folder, home;
    const DiskImage image = makeFloppy(folder / "disk.img");
    LoaderSample loader;
    ServerSample server;
    const Bytes serverBytes = samples::makeServer(server);
    putFile(image, image.volumes[1], kServerIn, serverBytes);
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader)));
    // Each unnamed stream is closed at the end of its statement, so the files are fully written
    // before a process is started.
    std::ofstream(home / ".mtoolsrc") << "drive c: file=\"/nowhere\"\n this is not a setting = \"\n";
    std::ofstream(home / "other.rc") << "mtools_lower_case=1\n drive : file=\"/nowhere\" offset=1\n garbage\n";
    std::ofstream(home / ".mcwd") << "C:/NOWHERE\n";
    // Declared outside the block so that the checks can run after the caller's environment is
    // back.
    ProcessResult result;
    {
        // It needs a name: an unnamed object would be destroyed at the end of this statement, and
        // both runs below would start with the caller's own variables.
        const Environment hostile({{"HOME", home.path},
                                   {"MTOOLSRC", home / "other.rc"},
                                   {"MCWD", home / ".mcwd"},
                                   {"MTOOLS_LOWER_CASE", "1"},
                                   {"MTOOLS_SKIP_CHECK", "0"},
                                   {"MTOOLS_NO_VFAT", "0"},
                                   {"DEFAULT_CODEPAGE", "437"},
                                   {"LC_ALL", "C"},
                                   {"SOURCE_DATE_EPOCH", "garbage"}});
        // mtools, told nothing, fails on these settings.
        ProcessOptions quiet;
        quiet.captureErrors = true;
        const ProcessResult bare = runProcess("/usr/bin/mdir", {"-b", "-i", image.path, "::/"}, folder.path, "", quiet);
        // This is the control for the test: if plain mdir could list the image under these
        // settings, a successful run after it would prove nothing. A failed ASSERT returns from
        // the test, and the destructor of hostile still restores the variables.
        ASSERT_NE(bare.status, 0) << bare.output;

        result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", kServerIn});
    }
    EXPECT_EQ(result.status, 0);
    // A floppy has no partition table, so its volume begins at sector 0 of the image.
    EXPECT_EQ(result.output, kBanner + "  Disk image: disk.img (drive C: FAT12 at sector 0)\n" + pathsShown(kServerIn, "LOADER.EXE") +
                                 kInstalling + successText());
    EXPECT_EQ(fileIn(image, image.volumes[1], kServerIn), expectedTarget(loader, server));
    // Without --output the server is replaced in place, and its former bytes must be in the backup
    // beside it.
    EXPECT_EQ(fileIn(image, image.volumes[1], "C:\\VXSERVER\\SERVER.OLD"), serverBytes);
}

// ---- Partitions as DOS sees them.

TEST(DiskImagePartitions, HiddenAndOtherTypesTakeNoLetterAndEachPartitionSaysWhy) {
    if (!toolsForImagesInstalled() || !mkfsExt4Installed()) GTEST_SKIP() << "mtools, dosfstools, fdisk and e2fsprogs are needed";
    TempFolder folder;
    // The script sets the partition types, the next list what is really written in each partition,
    // and the last one the letters DOS would give. Type and content differ on purpose: partition 3
    // holds FAT32 under type 83, and the one at 163840 has a FAT type but no content. Type f is
    // the extended partition, running from 124928 to 235520. Each logical partition inside starts
    // 2048 sectors after the extended start or the previous end, as in 126976 + 16384 + 2048 =
    // 145408, which leaves room for its table entry.
    const DiskImage image = makeDisk(folder / "disk.img", 120,
                                     "label: dos\n"
                                     "start=2048, size=16384, type=16\n"
                                     "start=18432, size=16384, type=6\n"
                                     "start=34816, size=90112, type=83\n"
                                     "start=124928, size=110592, type=f\n"
                                     "start=126976, size=16384, type=83\n"
                                     "start=145408, size=16384, type=e\n"
                                     "start=163840, size=16384, type=b\n",
                                     {{2048, 16384, "FAT16"},
                                      {18432, 16384, "FAT16"},
                                      {34816, 90112, "FAT32"},
                                      {126976, 16384, "ext4"},
                                      {145408, 16384, "FAT16"}},
                                     {{'C', 18432, 16384, "FAT16"}, {'D', 145408, 16384, "FAT16"}});
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    // Only C: and D: exist, so asking for E: brings out the refusal together with the list of
    // partitions.
    ProcessResult result = kedro(folder, {"--image", "disk.img", "--info", "E:\\SERVER.EXE"});
    EXPECT_EQ(result.status, 1);
    // Logical partitions are numbered from 5 whatever the number of primary ones. The extended
    // partition itself is number 4, and it gets no line.
    EXPECT_EQ(result.output, kBanner +
                                 "\a\n  ERROR: Disk image disk.img has no FAT drive E: (its FAT drives: C: D:)!\n\n"
                                 "  Partition 1: hidden FAT16 (type 0x16)\n"
                                 "  Partition 2: drive C: (FAT16)\n"
                                 "  Partition 3: FAT32 in a partition of type 0x83\n"
                                 "  Partition 5: not FAT (ext4)\n"
                                 "  Partition 6: drive D: (FAT16)\n"
                                 "  Partition 7: not formatted\n");
    // C: is the volume DOS calls C:, not the hidden one before it.
    LoaderSample loader;
    ServerSample server;
    putFile(image, image.volumes[0], kServerIn, samples::makeServer(server));
    result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", kServerIn});
    EXPECT_EQ(result.status, 0);
    // Sector 18432 is the start of partition 2. Had the hidden FAT16 partition been counted, the
    // line would say 2048.
    EXPECT_EQ(result.output, kBanner + "  Disk image: disk.img (drive C: FAT16 at sector 18432)\n" +
                                 pathsShown(kServerIn, "LOADER.EXE") + kInstalling + successText());
    EXPECT_EQ(fileIn(image, image.volumes[0], kServerIn), expectedTarget(loader, server));
}

TEST(DiskImagePartitions, ADiskOfHiddenAndOtherPartitionsHoldsNoFatVolumeAndAGptDiskIsRefused) {
    if (!toolsForImagesInstalled() || !mkfsExt4Installed()) GTEST_SKIP() << "mtools, dosfstools, fdisk and e2fsprogs are needed";
    TempFolder folder;
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    // No list of letters is passed, as neither partition should get one: the first is FAT32 but of
    // a hidden type, the second is ext4.
    makeDisk(folder / "hidden.img", 60,
             "label: dos\n"
             "start=2048, size=90112, type=1b\n"
             "start=92160, size=16384, type=83\n",
             {{2048, 90112, "FAT32"}, {92160, 16384, "ext4"}});
    ProcessResult result = kedro(folder, {"--image", "hidden.img", "LOADER.EXE", kServerIn});
    EXPECT_EQ(result.status, 1);
    // Although the server path names C:, the message is not the one about a missing drive, because
    // there are no FAT drives to list.
    EXPECT_EQ(result.output, kBanner +
                                 "\a\n  ERROR: Disk image hidden.img holds no FAT volume!\n\n"
                                 "  Partition 1: hidden FAT32 (type 0x1B)\n"
                                 "  Partition 2: not FAT (ext4)\n");

    // The partition does hold a FAT16 volume, so the refusal must come from the kind of partition
    // table and not from a lack of FAT.
    makeDisk(folder / "gpt.img", 20, "label: gpt\nstart=2048, size=16384\n", {{2048, 16384, "FAT16"}});
    const Bytes before = readBytes(folder / "gpt.img");
    result = kedro(folder, {"--image", "gpt.img", "LOADER.EXE", kServerIn});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output,
              kBanner + "\a\n  ERROR: Disk image gpt.img has a GPT partition table, which DOS cannot read.\n\n");
    EXPECT_TRUE(readBytes(folder / "gpt.img") == before);
}

}  // namespace
}  // namespace kedro::testing

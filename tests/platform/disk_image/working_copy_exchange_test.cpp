// Whole exchanges inside images, with mtools watched: every call works on the working copy,
// the image comes out as mtools would have left it (every other file as before, the volume
// clean, the server file's attributes on the new file), the staging folder holds the FATs
// and what is moved, not the volume, and the image's clusters the run never read are never
// written, whatever the working copy holds there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>

#include "cli/run_sequence.h"
#include "platform/disk_image/cluster_runs.h"
#include "platform/disk_image/disk_image_platform.h"
#include "platform/disk_image/fat_geometry.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_platform.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

// mtools as the run starts it, with a look at each call before and after it runs.
struct WatchedMtools final : MtoolsRunner {
    std::vector<std::vector<std::string>> calls;
    std::function<void(const std::string&, const std::vector<std::string>&)> before, after;
    MtoolsResult run(const std::string& program, const std::vector<std::string>& arguments) override {
        calls.push_back(arguments);
        if (before) before(program, arguments);
        MtoolsResult result = MtoolsRunner::run(program, arguments);
        if (after) after(program, arguments);
        return result;
    }
};

// The file that `-i FILE@@OFFSET` names.
std::string workingFileOf(const std::vector<std::string>& arguments) {
    const auto i = std::find(arguments.begin(), arguments.end(), "-i");
    if (i == arguments.end() || i + 1 == arguments.end()) return "";
    return i[1].substr(0, i[1].find("@@"));
}

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome exchangeIn(const std::string& imagePath, const std::string& loader, const std::string& server,
                   WatchedMtools& mtools) {
    ScriptedSystemCalls hostCalls;
    PosixPlatform host(hostCalls);
    PosixConsole console(hostCalls);
    Outcome outcome;
    {
        DiskImagePlatform platform(host, imagePath, mtools);
        outcome.status = runExchange(platform, console, {loader, server});
    }
    console.flushOutput();
    outcome.output = hostCalls.output();
    return outcome;
}

// Every file of a volume with its bytes, by DOS path, the folders walked.
std::map<std::string, Bytes> filesIn(const DiskImage& image, const Volume& volume, const std::string& folder = "C:\\") {
    std::map<std::string, Bytes> files;
    for (const std::string& name : namesIn(image, volume, folder)) {
        if (name.back() == '/') {
            const auto inner = filesIn(image, volume, folder + name.substr(0, name.size() - 1) + "\\");
            files.insert(inner.begin(), inner.end());
        } else {
            files[folder + name] = fileIn(image, volume, folder + name).value_or(Bytes{});
        }
    }
    return files;
}

struct Sample {
    LoaderSample loader;
    ServerSample server;
    Bytes serverBytes, newServer;
    explicit Sample(std::size_t tailLength = 20000) {
        server.tailLength = tailLength;
        serverBytes = samples::makeServer(server);
        newServer = expectedTarget(loader, server);
    }
};

struct VolumeCase {
    const char* name;
    DiskImage (*make)(const std::string&);
    std::size_t drive;
};

// On each kind of FAT, the exchange made by mtools on the working copy reaches the image:
// the new server file under its name with the old one's attributes, the old one as the
// backup, every other file as it was, the volume clean; and no mtools call named the image.
TEST(WorkingCopyExchange, LeavesTheImageAsMtoolsWouldWithTheAttributesCarried) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const VolumeCase cases[] = {
        {"FAT12 floppy", makeFloppy, 1},
        {"FAT16 drive C:", makeHardDisk, 0},
        {"FAT32 drive D:", makeHardDisk, 1},
    };
    const Sample sample;
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TempFolder folder;
        const DiskImage image = c.make(folder / "disk.img");
        const Volume& volume = image.volumes[c.drive];
        const std::string drive = std::string(1, volume.letter) + ":";
        const std::string server = drive + "\\VXSERVER\\SERVER.EXE";
        putFile(image, volume, server, sample.serverBytes);
        setAttributes(image, volume, server, {"+s", "+h", "+r"});
        putFile(image, volume, drive + "\\VXSERVER\\CONFIG.SYS", Bytes(700, 'c'));
        putFile(image, volume, drive + "\\DATA\\OTHER.BIN", Bytes(9000, 'o'));
        putFile(image, volume, drive + "\\README.TXT", Bytes(10, 'r'));
        const auto before = filesIn(image, volume);
        ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(sample.loader)));

        WatchedMtools mtools;
        const Outcome outcome = exchangeIn(image.path, folder / "LOADER.EXE", server, mtools);
        ASSERT_EQ(outcome.status, 0) << outcome.output;

        auto expected = before;
        expected[kServer] = sample.newServer;  // filesIn names every drive's files C:
        expected[kBackup] = sample.serverBytes;
        EXPECT_EQ(filesIn(image, volume), expected);
        EXPECT_EQ(attributesOf(image, volume, server), "ASHR") << "the server file's attributes on the new file";
        EXPECT_EQ(attributesOf(image, volume, drive + "\\VXSERVER\\SERVER.OLD"), "ASHR");
        EXPECT_TRUE(volumeIsClean(image, volume));
        ASSERT_FALSE(mtools.calls.empty());
        for (const auto& call : mtools.calls) {
            const std::string file = workingFileOf(call);
            EXPECT_NE(file, image.path);
            EXPECT_EQ(file.rfind(std::filesystem::temp_directory_path().string() + "/kedro-", 0), 0u) << file;
        }
    }
}

// The sectors of a file's clusters, on the image's offsets.
std::vector<std::uint64_t> sectorsOf(const DiskImage& image, const Volume& volume, const std::string& name) {
    const Bytes bytes = readBytes(image.path);
    std::string why;
    const auto g = fatGeometryOf(bytes.data() + volume.offset(), volume.offset(), why);
    EXPECT_TRUE(g.has_value()) << why;
    ConfinedMtools mtools;
    const MtoolsResult shown = mtools.run("mshowfat", {"-i", image.path + "@@" + std::to_string(volume.offset()), name});
    std::vector<std::uint64_t> sectors;
    for (const ClusterRun& run : clusterRunsIn(shown.output)) {
        for (std::uint32_t c = run.first; c <= run.last; ++c) {
            for (std::uint64_t s = 0; s < g->clusterBytes(); s += 512) sectors.push_back(g->clusterOffset(c) + s);
        }
    }
    return sectors;
}

// Garbage written into the working copy, before every mtools call, over the clusters of a
// file the run never reads (in use, never filled) never reaches the image; nor do the zeros
// of the staging file system's block that the file's last cluster shares with the new
// file's first. The only sectors that change are the FATs', the server's folder's and those
// of clusters free before the run.
TEST(WorkingCopyExchange, ClustersInUseThatWereNeverFilledAreNeverWritten) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Sample sample;
    const TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    const Volume& volume = image.volumes[1];
    putFile(image, volume, kServer, sample.serverBytes);
    Bytes other(5000);
    for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::uint8_t>(i * 13 + 1);
    putFile(image, volume, "C:\\VXSERVER\\OTHER.BIN", other);
    const std::vector<std::uint64_t> sectors = sectorsOf(image, volume, "::/VXSERVER/OTHER.BIN");
    ASSERT_EQ(sectors.size(), 10u);
    const Bytes imageBefore = readBytes(image.path);
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(sample.loader)));

    WatchedMtools mtools;
    int scribbled = 0;
    mtools.before = [&](const std::string&, const std::vector<std::string>& arguments) {
        const int fd = ::open(workingFileOf(arguments).c_str(), O_WRONLY);
        if (fd < 0) return;
        const std::vector<char> garbage(512, '\xEE');
        for (const std::uint64_t at : sectors) {
            if (::pwrite(fd, garbage.data(), 512, static_cast<off_t>(at)) == 512) ++scribbled;
        }
        ::close(fd);
    };
    const Outcome outcome = exchangeIn(image.path, folder / "LOADER.EXE", kServer, mtools);
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_GT(scribbled, 0);
    const Bytes imageAfter = readBytes(image.path);
    for (const std::uint64_t at : sectors) {
        const auto from = static_cast<std::ptrdiff_t>(at);
        EXPECT_TRUE(std::equal(imageAfter.begin() + from, imageAfter.begin() + from + 512, imageBefore.begin() + from))
            << "sector at " << at;
    }
    EXPECT_EQ(fileIn(image, volume, "C:\\VXSERVER\\OTHER.BIN"), other);
    EXPECT_EQ(fileIn(image, volume, kServer), sample.newServer);
    EXPECT_TRUE(volumeIsClean(image, volume));
    const std::vector<std::uint64_t> newFile = sectorsOf(image, volume, "::/VXSERVER/SERVER.EXE");
    ASSERT_FALSE(newFile.empty());
    EXPECT_EQ(sectors.back() / 4096, newFile.front() / 4096) << "the two files meet inside one 4 KiB block";

    std::string why;
    const auto g = fatGeometryOf(imageBefore.data(), 0, why);
    ASSERT_TRUE(g.has_value()) << why;
    const std::vector<std::uint64_t> serverFolder = sectorsOf(image, volume, "::/VXSERVER");
    const auto mayChange = [&](std::uint64_t at) {
        if (at >= g->fatOffset(0) && at < g->rootFolderOffset()) return true;
        if (std::find(serverFolder.begin(), serverFolder.end(), at) != serverFolder.end()) return true;
        if (at < g->dataOffset()) return false;
        const auto cluster = static_cast<std::uint32_t>((at - g->dataOffset()) / g->clusterBytes() + 2);
        return g->entry(imageBefore.data() + g->fatOffset(0), cluster) == 0;
    };
    int changed = 0;
    for (std::uint64_t at = 0; at < imageBefore.size(); at += 512) {
        const auto from = static_cast<std::ptrdiff_t>(at);
        if (std::equal(imageAfter.begin() + from, imageAfter.begin() + from + 512, imageBefore.begin() + from)) continue;
        ++changed;
        EXPECT_TRUE(mayChange(at)) << "sector at " << at << " changed";
    }
    EXPECT_GT(changed, 0);
}

std::uint64_t allocatedBytes(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

// A 200 MiB FAT16 volume and a server file of about 1.5 MiB: the working file, the size of
// the disk, takes on disk the FATs, the folders and the files moved, not the volume.
TEST(WorkingCopyExchange, TheStagingFolderHoldsTheFatsAndWhatIsMovedNotTheVolume) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Sample sample(1500000);
    const TempFolder folder;
    const DiskImage image = makeDiskWithOneVolume(folder / "disk.img", "16", 210, 200);
    const Volume& volume = image.volumes[0];
    putFile(image, volume, kServer, sample.serverBytes);
    putFile(image, volume, "C:\\DATA\\BIG.BIN", Bytes(8 << 20, 'b'));
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(sample.loader)));
    const Bytes bytes = readBytes(image.path);
    std::string why;
    const auto g = fatGeometryOf(bytes.data() + volume.offset(), volume.offset(), why);
    ASSERT_TRUE(g.has_value()) << why;

    WatchedMtools mtools;
    std::uint64_t peak = 0, size = 0;
    mtools.after = [&](const std::string&, const std::vector<std::string>& arguments) {
        const std::string file = workingFileOf(arguments);
        peak = std::max(peak, allocatedBytes(file));
        size = std::filesystem::file_size(file);
    };
    const Outcome outcome = exchangeIn(image.path, folder / "LOADER.EXE", kServer, mtools);
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    EXPECT_EQ(fileIn(image, volume, kServer), sample.newServer);
    EXPECT_EQ(size, 210u << 20) << "the working file is the disk's size";
    const std::uint64_t fats = g->fatCount * g->fatBytes();
    const std::uint64_t moved = sample.serverBytes.size() + sample.newServer.size();
    std::printf("  working file: %llu KiB on disk for a %llu KiB volume (FATs %llu KiB, files moved %llu KiB)\n",
                static_cast<unsigned long long>(peak >> 10), static_cast<unsigned long long>(volume.sectors / 2),
                static_cast<unsigned long long>(fats >> 10), static_cast<unsigned long long>(moved >> 10));
    EXPECT_LE(peak, fats + g->rootFolderBytes() + moved + (1 << 20));
    EXPECT_TRUE(volumeIsClean(image, volume));
}

// The new server file read back from the working copy differs from the one written: the
// run ends with its message, and the image is as it was, byte for byte.
TEST(WorkingCopyExchange, ANewFileThatReadsBackOtherwiseChangesNothing) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Sample sample;
    const TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    putFile(image, image.volumes[1], kServer, sample.serverBytes);
    const std::string imageBefore = readWholeFile(image.path);
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(sample.loader)));

    WatchedMtools mtools;
    int spoiled = 0;
    mtools.after = [&](const std::string& program, const std::vector<std::string>& arguments) {
        // mcopy -i IMAGE -n ::/VXSERVER/SERVER$$.SWP COPY: the copy read back.
        if (program != "mcopy" || arguments.size() != 5 || arguments[3] != "::/VXSERVER/SERVER$$.SWP") return;
        const int fd = ::open(arguments[4].c_str(), O_WRONLY);
        if (fd >= 0 && ::pwrite(fd, "?", 1, 100) == 1) ++spoiled;
        if (fd >= 0) ::close(fd);
    };
    const Outcome outcome = exchangeIn(image.path, folder / "LOADER.EXE", kServer, mtools);
    EXPECT_EQ(spoiled, 1);
    EXPECT_EQ(outcome.status, 1);
    ASSERT_NE(outcome.output.find('\a'), std::string::npos) << outcome.output;
    EXPECT_EQ(outcome.output.substr(outcome.output.find('\a')),
              "\a\n  ERROR: The new Server file read back from the working copy of disk image " + image.path +
                  " differs from the one written; nothing was changed.\n\n");
    EXPECT_TRUE(readWholeFile(image.path) == imageBefore) << "the image is as it was";
}

}  // namespace
}  // namespace kedro::testing

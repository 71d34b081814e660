/*
 * Builds a partitioned disk image with files on two FAT16 volumes, runs the command line against
 * it and judges what is left. The constructor keeps the image's raw bytes for reset, and the
 * listings before and after a successful exchange for comparison. Runs give the image its own
 * system calls, apart from those of the host and console. isOldOrNew first reopens the image
 * through openForExchange, so that recovery has finished before mtools lists the files.
 */
#include "support/exchange_image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "cli/image_words.h"
#include "cli/options.h"
#include "platform/disk_image/disk_image_platform.h"
#include "platform/linux/linux_break_hold.h"
#include "platform/linux/linux_console.h"
#include "platform/linux/linux_host_files.h"
#include "platform/linux/linux_platform.h"
#include "support/exchange_fixture.h"
#include "support/scripted_system_calls.h"
#include "support/banner.h"

namespace kedro::testing {

namespace {

const std::string kBackupInImage = "C:\\VXSERVER\\SERVER.OLD";
const std::string kEarlierInImage = "C:\\VXSERVER\\SERVER.OL1";

// mtools confined as a run confines it, for the listings.
MtoolsRunner& listingMtools() {
    // Made at the first listing and shared by the later ones.
    static ConfinedMtools mtools;
    return mtools;
}

// Copies the whole volume out to a temporary folder, then reads it back from there. The number
// after @@ is where the volume starts in bytes: sector 2048 of 512 bytes gives 1048576.
void addFilesOf(const DiskImage& image, const Volume& volume, ImageFiles& files) {
    const TempFolder out;
    const MtoolsResult copied = listingMtools().run(
        "mcopy", {"-s", "-n", "-i", image.path + "@@" + std::to_string(volume.offset()), "::/*", out.path + "/"});
    EXPECT_EQ(copied.status, 0) << copied.errorLine;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out.path)) {
        // The path below the temporary folder becomes a DOS path: VXSERVER/SERVER.EXE on C: turns
        // into C:\VXSERVER\SERVER.EXE.
        std::string name = std::string(1, volume.letter) + ":\\" + std::filesystem::relative(entry.path(), out.path).string();
        for (char& c : name) {
            if (c == '/') c = '\\';
        }
        if (entry.is_directory()) {
            // An entry for the folder itself lets a comparison notice an empty folder that appears
            // or vanishes.
            files[name + "\\"] = {};
        } else {
            files[name] = readBytes(entry.path().string());
        }
    }
}

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

ImageFiles filesOf(const DiskImage& image) {
    ImageFiles files;
    for (const Volume& volume : image.volumes) addFilesOf(image, volume, files);
    return files;
}

// The first pass finds names missing from `other` or with other bytes, the second names only
// `other` has. Equal listings give an empty text.
std::string differences(const ImageFiles& one, const ImageFiles& other) {
    std::string text;
    for (const auto& [name, bytes] : one) {
        const auto there = other.find(name);
        if (there == other.end()) text += " " + name + " (gone)";
        else if (there->second != bytes) text += " " + name + " (changed)";
    }
    for (const auto& entry : other) {
        if (one.count(entry.first) == 0) text += " " + entry.first + " (new)";
    }
    return text;
}

ExchangeImage::ExchangeImage() {
    // Set before the server is made, because both serverBytes and newServer are derived from this
    // description.
    server.tailLength = 12000;
    serverBytes = samples::makeServer(server);
    newServer = expectedTarget(loader, server);
    // Its bytes differ from the server's, so the listing can tell the earlier backup from the new
    // one after the names change.
    earlierBackup = textBytes(std::string(3000, 'E'));
    // One sector a cluster: C: is a FAT16 of 8192 clusters, D: one of 6144.
    image = makeDisk(folder / "disk.img", 8,
                     "label: dos\nstart=2048, size=8192, type=6\nstart=10240, size=6144, type=6\n",
                     {{2048, 8192, "FAT16"}, {10240, 6144, "FAT16"}},
                     {{'C', 2048, 8192, "FAT16"}, {'D', 10240, 6144, "FAT16"}});
    const Volume& c = image.volumes[0];
    putFile(image, c, "C:\\AUTOEXEC.BAT", textBytes("@ECHO OFF\r\nC:\\VXSERVER\\SERVER.EXE\r\n"));
    putFile(image, c, "C:\\VXSERVER\\SERVER.CFG", textBytes(std::string(700, 'c')));
    putFile(image, c, kServerInImage, serverBytes);
    putFile(image, c, kBackupInImage, earlierBackup);
    putFile(image, c, "C:\\VXSERVER\\LOGS\\MONDAY.LOG", textBytes(std::string(5000, 'm')));
    putFile(image, c, "C:\\DATA\\REPORTS\\JAN.TXT", textBytes(std::string(1500, 'j')));
    putFile(image, image.volumes[1], "D:\\GAMES\\README.TXT", textBytes(std::string(2500, 'r')));
    putFile(image, image.volumes[1], "D:\\NOTES.TXT", textBytes("notes\r\n"));
    loaderPath = folder / "LOADER.EXE";
    samples::writeFile(loaderPath, samples::makeLoader(loader));
    // Taken after the last file is put in, so that reset brings back all of them.
    pristine = readWholeFile(image.path);
    // canonical resolves links and needs an existing file, so this must follow makeDisk.
    journal = std::filesystem::canonical(image.path).string() + "-journal";
    before = filesOf(image);
    // Starting from the full listing makes every other file on C: and D: count as one that must
    // stay unchanged.
    after = before;
    after[kServerInImage] = newServer;
    after[kBackupInImage] = serverBytes;
    after[kEarlierInImage] = earlierBackup;
}

void ExchangeImage::overwrite(const std::string& bytes) const {
    // Opened without truncating or creating, so the file keeps its identity. Bytes past the end of
    // `bytes` stay as they were.
    const int fd = ::open(image.path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

void ExchangeImage::reset() const {
    overwrite(pristine);
    // Removing a journal that does not exist is no error here.
    std::filesystem::remove(journal);
}

RunOutcome ExchangeImage::run(SystemCalls& calls) const {
    return runArguments({"--image", image.path, loaderPath, kServerInImage}, calls);
}

RunOutcome ExchangeImage::runArguments(const std::vector<std::string>& arguments, SystemCalls& calls) const {
    // Host and console use these calls, new for each run, so the output holds this run's text
    // alone; `calls` serves just the image's files.
    ScriptedSystemCalls hostCalls;
    LinuxPlatform host(hostCalls);
    LinuxConsole console(hostCalls);
    const DiskImageRunner images = [&](Platform& on, const std::string& path, ImageAccess access,
                                       const std::function<int(ImageSession&)>& command) {
        LinuxHostFiles files(calls);
        LinuxBreakHold breaks;
        const std::unique_ptr<QemuFormats> qemu = systemQemuFormats(calls);
        // Declared last and so destroyed first, while the files, break hold and formats it was
        // given still exist.
        DiskImagePlatform platform(on, path, ImageServices{files, breaks, qemu.get()}, access);
        return command(platform);
    };
    RunOutcome outcome;
    outcome.status = runCommandLine(host, console, arguments, images);
    // Flushed before the output is taken, so text still held by the console is not missed.
    console.flushOutput();
    outcome.output = hostCalls.output();
    return outcome;
}

RunOutcome ExchangeImage::run() const { return run(realSystemCalls()); }

std::string ExchangeImage::runStart() const {
    // Type and sector repeat the constructor's layout of C: and must change with it.
    return kBanner + "  Disk image: " + image.path + " (drive C: FAT16 at sector 2048)\n" +
           pathsShown(kServerInImage, loaderPath) + kInstalling;
}

Opened openForExchange(const std::string& path, SystemCalls& calls) {
    ScriptedSystemCalls hostCalls;
    LinuxPlatform host(hostCalls);
    LinuxHostFiles files(calls);
    LinuxBreakHold breaks;
    const std::unique_ptr<QemuFormats> qemu = systemQemuFormats(calls);
    DiskImagePlatform platform(host, path, ImageServices{files, breaks, qemu.get()});
    ImageReports said;
    // A result of 0 from prepare means ready. The platform is destroyed on return, before the
    // caller looks at the image.
    const bool ready = platform.prepare({kServerInImage}, said) == 0;
    return {ready, wordsOf(said)};
}

bool ExchangeImage::isOldOrNew() const {
    // This opening may change the image, so it must come before the volume checks and the listing.
    const Opened opened = openForExchange(image.path);
    EXPECT_TRUE(opened.ready) << opened.text;
    EXPECT_FALSE(fileExists(journal));
    for (const Volume& volume : image.volumes) EXPECT_TRUE(volumeIsClean(image, volume));
    const ImageFiles now = filesOf(image);
    // The whole listing must match, so a new server file with a wrong backup does not pass as the
    // new image.
    if (now == after) return true;
    // False is also returned when neither listing matches, but then with a failure that names the
    // differences from the old image.
    EXPECT_TRUE(now == before) << "neither the old image nor the new one:" << differences(before, now);
    return false;
}

}  // namespace kedro::testing

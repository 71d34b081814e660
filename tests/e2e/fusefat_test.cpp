// A FAT volume mounted through FUSE (fusefat), where chmod and chown are not implemented and
// there are no hard links: the exchange completes, and --check says so first.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

std::string asText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Messages on standard error are part of the output, and LC_ALL=C keeps them in English, since the
// test searches them for words. MTOOLSRC keeps a user's own mtools settings out. Commands run in
// the root folder, so they need full paths, which the callers put in single quotes.
ProcessResult shell(const std::string& command) {
    ProcessOptions options;
    options.errorsInOutput = true;
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C"};
    return runProcess("/bin/sh", {"-c", command}, "/", "", options);
}

// Reads device and mount point, then the rest of the line, so that the next round starts at a new
// entry. The kernel writes a blank in a path as \040, so a folder with blanks would not match.
bool mounted(const std::string& folder) {
    std::ifstream mounts("/proc/self/mounts");
    std::string device, point;
    std::string rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (point == folder) return true;
    }
    return false;
}

// A volume image mounted by fusefat in the foreground, unmounted and waited for at the end,
// so that everything it wrote is in the image.
struct FuseFatMount {
    std::string folder;
    // The child to wait for, or -1 when there is none: not started, already waited for, or
    // unmounted.
    pid_t daemon = -1;
    std::string refusal;  // why it could not be mounted; empty once mounted

    FuseFatMount(const std::string& image, const std::string& mountPoint) : folder(mountPoint) {
        if (shell("command -v fusefat").status != 0) {
            refusal = "fusefat is not installed";
            return;
        }
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            refusal = "no /dev/fuse here";
            return;
        }
        // With -f fusefat does not go to the background, so this child is the process that serves
        // the volume, and its end means the volume is no longer being written.
        daemon = ::fork();
        if (daemon == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execlp("fusefat", "fusefat", "-f", "-o", "rw+", image.c_str(), mountPoint.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // At most 100 waits of 50 ms, 5 seconds in all. Each round also asks whether the child has
        // ended, so a failed start is reported at once.
        for (int wait = 0; wait < 100 && !mounted(folder); ++wait) {
            int status = 0;
            if (::waitpid(daemon, &status, WNOHANG) == daemon) {
                daemon = -1;
                // This is the raw wait status, not the exit code: 127, when fusefat could not be
                // started, shows as 127 * 256 = 32512.
                refusal = "fusefat ended without mounting (status " + std::to_string(status) + ")";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!mounted(folder)) refusal = "fusefat did not mount within 5 seconds";
    }
    void unmount() {
        if (daemon < 0) return;
        // The unmount makes the daemon end; without it the waitpid below would block.
        if (mounted(folder)) shell("fusermount -u '" + folder + "' || umount '" + folder + "'");
        int status = 0;
        ::waitpid(daemon, &status, 0);
        daemon = -1;
    }
    ~FuseFatMount() {
        // A daemon that never mounted cannot be ended by unmounting, so it gets a signal before
        // unmount waits for it.
        if (daemon >= 0 && !mounted(folder)) ::kill(daemon, SIGTERM);
        unmount();
    }
};

TEST(FuseFat, AnExchangeCompletesAndTheCheckSaysSoFirst) {
    TempFolder work;
    const std::string image = work / "volume.img";
    const std::string mountPoint = work / "mnt";
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    // Lived in: free space that is no zeros, a file before the server and one after it, and
    // a gap where a deleted file was.
    {
        std::ofstream out(image, std::ios::binary);
        // The values run 3, 10, 17 and so on, and as 7 is odd all 256 appear before they repeat.
        // Data wrongly taken from free space would thus not pass for zeros.
        for (int i = 0; i < 8 * 1024 * 1024; ++i) out.put(static_cast<char>((i * 7 + 3) & 0xff));
    }
    // One sector of 512 bytes per cluster makes 8 MiB about 16000 clusters, within FAT16's range,
    // and spreads the 30000-byte tail over 59 of them.
    ASSERT_EQ(shell("mkfs.fat -F 16 -s 1 '" + image + "' >/dev/null").status, 0);
    LoaderSample loader;
    ServerSample server;
    server.tailLength = 30000;  // the new file spans many clusters
    server.linkNodes = {300, 2000, 7000, 19000, 29000};
    const Bytes loaderBytes = samples::makeLoader(loader);
    const Bytes serverBytes = samples::makeServer(server);
    const Bytes before(20000, 0x11), after(33000, 0x22), gone(9000, 0x33);
    // The order matters: GONE.DAT is copied between BEFORE.DAT and SERVER.EXE, so deleting it
    // leaves a hole of 18 clusters, too small for the new file.
    for (const auto& [name, bytes] : std::vector<std::pair<std::string, Bytes>>{
             {"BEFORE.DAT", before}, {"GONE.DAT", gone}, {"SERVER.EXE", serverBytes}, {"LOADER.EXE", loaderBytes},
             {"AFTER.DAT", after}}) {
        ASSERT_TRUE(samples::writeFile(work / name, bytes));
        ASSERT_EQ(shell("mcopy -i '" + image + "' '" + (work / name) + "' ::" + name).status, 0);
    }
    ASSERT_EQ(shell("mdel -i '" + image + "' ::GONE.DAT").status, 0);

    FuseFatMount mount(image, mountPoint);
    if (!mount.refusal.empty()) GTEST_SKIP() << mount.refusal;
    const std::string shown = kBanner + pathsShown("SERVER.EXE", "LOADER.EXE");
    const ProcessResult check = runProcess(KEDRO_BINARY, {"--check", "LOADER.EXE", "SERVER.EXE"}, mountPoint);
    const ProcessResult run = runProcess(KEDRO_BINARY, {"LOADER.EXE", "SERVER.EXE"}, mountPoint);
    const ProcessResult again = runProcess(KEDRO_BINARY, {"--check", "LOADER.EXE", "SERVER.EXE"}, mountPoint);
    // The results are judged only after this, because the image is complete once the daemon has
    // ended.
    mount.unmount();

    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.output, shown + "  The exchange can go ahead.\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, shown + kInstalling + successText());
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.output, shown + "\n\n  The Loader file LOADER.EXE is already installed in SERVER.EXE; nothing was changed.\n\n");

    // The volume after the run, as fsck.fat and mtools read it.
    const ProcessResult fsck = shell("fsck.fat -n '" + image + "'");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    // fsck.fat uses this word when the two copies of the allocation table are not the same.
    EXPECT_EQ(fsck.output.find("differ"), std::string::npos) << fsck.output;
    // An earlier copy is removed first, so a failed mcopy gives "(missing)" and not old contents.
    const auto fileOnVolume = [&](const std::string& name) {
        const std::string copy = work / ("back-" + name);
        ::unlink(copy.c_str());
        shell("mcopy -n -i '" + image + "' ::" + name + " '" + copy + "'");
        return fileExists(copy) ? readWholeFile(copy) : std::string("(missing)");
    };
    EXPECT_EQ(fileOnVolume("SERVER.EXE"), asText(expectedTarget(loader, server)));
    EXPECT_EQ(fileOnVolume("SERVER.OLD"), asText(serverBytes));
    EXPECT_EQ(fileOnVolume("LOADER.EXE"), asText(loaderBytes));
    EXPECT_EQ(fileOnVolume("BEFORE.DAT"), asText(before));
    EXPECT_EQ(fileOnVolume("AFTER.DAT"), asText(after));
    const ProcessResult listing = shell("mdir -b -i '" + image + "' ::");
    // None of the program's working files may remain, and the deleted file must not come back.
    for (const std::string name : {"SERVER$$.SWP", "SERVER$$.BAK", "SERVER$$.LCK", "GONE.DAT"}) {
        EXPECT_EQ(listing.output.find(name), std::string::npos) << listing.output;
    }
}

}  // namespace
}  // namespace kedro::testing

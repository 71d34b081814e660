// The binary's own qemu-nbd on a qcow2 image, while the run waits at its question: one
// child, started with the break signals blocked, and gone with its image's descriptors
// once the run is killed with SIGKILL.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "checks/confirmation.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/qemu_images.h"

namespace kedro::testing {
namespace {

const std::string kServerInImage = "C:\\VXSERVER\\SERVER.EXE";

// The line of /proc/PID/status that begins with `label` ("PPid:"), without it; empty when
// the process is gone.
std::string statusLine(int pid, const std::string& label) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(label, 0) == 0) return line.substr(line.find_first_not_of(" \t", label.size()));
    }
    return {};
}

// The processes that run `program` as children of `parent`.
std::set<int> childrenRunning(int parent, const std::string& program) {
    std::set<int> found;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(process.path() / "exe", error);
        if (!error && exe.filename() == program && statusLine(std::stoi(pid), "PPid:") == std::to_string(parent)) {
            found.insert(std::stoi(pid));
        }
    }
    return found;
}

// Whether any process, other than this one, has the file at `path` open.
bool openAnywhere(const std::string& path) {
    struct stat image {};
    if (::stat(path.c_str(), &image) != 0) return false;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = process.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == ::getpid()) continue;
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
            struct stat info {};
            if (::stat(fd.path().c_str(), &info) == 0 && info.st_dev == image.st_dev && info.st_ino == image.st_ino) return true;
        }
    }
    return false;
}

// Whether process `pid` has ended (a zombie that nobody reaps counts as ended), within 10 seconds.
bool endsSoon(int pid) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        const std::string state = statusLine(pid, "State:");
        if (state.empty() || state[0] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(DiskImageQemuNbd, KilledAtItsQuestionTheRunLeavesNoQemuNbd) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage raw = makeFloppy(folder / "raw.img");
    ServerSample server;
    server.loaderLevel = 2;  // so that the run asks
    putFile(raw, raw.volumes[1], kServerInImage, samples::makeServer(server));
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    mustRunTool(folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", "raw.img", "disk.img"});
    const Bytes before = readBytes(folder / "disk.img");

    StartedProcess run = startWaitingProcess(KEDRO_BINARY, {"--image", "disk.img", "LOADER.EXE", kServerInImage},
                                             folder.path, {});
    ASSERT_TRUE(run.waitForOutput(kContinueQuestion)) << run.shown;
    const std::set<int> servers = childrenRunning(run.pid, "qemu-nbd");
    ASSERT_EQ(servers.size(), 1u) << "one qemu-nbd, the run's own child";
    const int nbd = *servers.begin();
    const unsigned long long breaks = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1) | 1ull << (SIGHUP - 1);
    EXPECT_EQ(std::stoull(statusLine(nbd, "SigBlk:"), nullptr, 16) & breaks, breaks) << "the breaks blocked in it";
    EXPECT_TRUE(openAnywhere(folder / "disk.img"));

    ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
    EXPECT_EQ(run.finish().status, 128 + SIGKILL);
    EXPECT_TRUE(endsSoon(nbd)) << "qemu-nbd " << nbd << " outlived the run";
    EXPECT_FALSE(openAnywhere(folder / "disk.img")) << "nothing holds the image";
    EXPECT_TRUE(readBytes(folder / "disk.img") == before);
}

}  // namespace
}  // namespace kedro::testing

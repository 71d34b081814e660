// Whole runs over images in the formats qemu-nbd serves, and over images that an emulator
// holds: the image's line names the format, what cannot be served is refused with the image
// left as it was, qemu-nbd's own words are never shown, and the lock is the emulators' own.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <filesystem>

#include "cli/shown_text.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

const std::string kServerInImage = "C:\\VXSERVER\\SERVER.EXE";

bool qemuToolsInstalled() {
    return runProcess("/bin/sh", {"-c", "command -v qemu-img && command -v qemu-nbd"}, "/").status == 0;
}

void qemuImg(const TempFolder& folder, const std::vector<std::string>& words) {
    std::vector<std::string> command{"qemu-img"};
    command.insert(command.end(), words.begin(), words.end());
    ASSERT_EQ(runProcess("/usr/bin/env", command, folder.path).status, 0) << words[0];
}

// A floppy holding a server file, as disk.img in `format`, and the loader beside it.
void makeImage(const TempFolder& folder, const std::string& format, const std::vector<std::string>& options = {}) {
    const DiskImage raw = makeFloppy(folder / "raw.img");
    putFile(raw, raw.volumes[1], kServerInImage, samples::makeServer({}));
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    std::vector<std::string> words{"convert", "-f", "raw", "-O", format};
    words.insert(words.end(), options.begin(), options.end());
    words.push_back("raw.img");
    words.push_back("disk.img");
    qemuImg(folder, words);
}

ProcessResult kedro(const TempFolder& folder, const std::vector<std::string>& arguments, const std::string& path = "") {
    ProcessOptions options;
    options.captureErrors = true;
    std::vector<std::string> words{KEDRO_BINARY};
    if (!path.empty()) words.insert(words.begin(), "PATH=" + path);
    words.insert(words.end(), arguments.begin(), arguments.end());
    return runProcess("/usr/bin/env", words, folder.path, "", options);
}

// The libraries the loader opens for a run, as glibc's loader tells them (LD_DEBUG).
std::string librariesOpened(const TempFolder& folder, const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.captureErrors = true;
    std::vector<std::string> words{"LD_DEBUG=files", KEDRO_BINARY};
    words.insert(words.end(), arguments.begin(), arguments.end());
    return runProcess("/usr/bin/env", words, folder.path, "", options).errors;
}

TEST(DiskImageFormats, EachLibraryIsOpenedOnlyWhenAnImageNeedsIt) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    makeImage(folder, "qcow2");
    std::string opened = librariesOpened(folder, {"--version"});
    ASSERT_NE(opened.find("file=libc.so.6"), std::string::npos) << "the loader tells what it opens";
    EXPECT_EQ(opened.find("libblkid"), std::string::npos);
    EXPECT_EQ(opened.find("libnbd"), std::string::npos);
    opened = librariesOpened(folder, {"--image", "raw.img", "--info", kServerInImage});
    ASSERT_NE(opened.find("file=libc.so.6"), std::string::npos);
    EXPECT_EQ(opened.find("libnbd"), std::string::npos);
    EXPECT_EQ(opened.find("libblkid"), std::string::npos) << "the partitions are read here, with no library";
    opened = librariesOpened(folder, {"--image", "disk.img", "--info", kServerInImage});
    EXPECT_NE(opened.find("file=libnbd.so.0"), std::string::npos);
    EXPECT_EQ(opened.find("libblkid"), std::string::npos) << "the partitions are read here, with no library";
}

TEST(DiskImageFormats, TheImagesLineNamesTheFormatAndQemuSaysNothing) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    struct Case {
        std::string format, shown;
        std::vector<std::string> options;
    };
    for (const Case& c : std::vector<Case>{{"qcow2", "qcow2", {}}, {"vdi", "VDI", {}}, {"vpc", "dynamic VHD", {"-o", "force_size=on"}},
                                           {"vmdk", "VMDK", {}}, {"vhdx", "VHDX", {}}, {"qed", "QED", {}},
                                           {"parallels", "Parallels", {}}}) {
        SCOPED_TRACE(c.format);
        TempFolder folder;
        makeImage(folder, c.format, c.options);
        const ProcessResult result = kedro(folder, {"--image", "disk.img", "--check", "LOADER.EXE", kServerInImage});
        const std::string line = "  Disk image: disk.img (" + c.shown + ", drive C: FAT12 at sector 0)\n";
        EXPECT_EQ(result.output.rfind(kBanner + line, 0), 0u) << result.output;
        EXPECT_EQ(result.errors, "");
    }
}

TEST(DiskImageFormats, RefusedWithTheImageAsItWas) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    struct Case {
        const char* name;
        std::string format;
        std::vector<std::string> options;
        std::string message;  // after the banner
        bool damaged = false;    // the image's body overwritten past its magic
        bool withoutQemu = false;  // a PATH with mtools and no qemu-nbd
    };
    const std::vector<Case> cases = {
        {"streamOptimized VMDK", "vmdk", {"-o", "subformat=streamOptimized"},
         "\a\n  ERROR: Disk image disk.img is a streamOptimized VMDK image, which kedro cannot write.\n\n"},
        {"qcow", "qcow", {}, "\a\n  ERROR: Disk image disk.img is a qcow image, which kedro cannot write.\n\n"},
        {"no qemu-nbd", "qcow2", {},
         "\a\n  ERROR: Disk image disk.img is a qcow2 image, which needs qemu-nbd; install the package qemu-utils.\n\n", false,
         true},
        // Its check, before anything is written, finds it out.
        {"damaged qcow2", "qcow2", {},
         "\a\n  ERROR: Disk image disk.img is damaged as a qcow2 image (qemu-img cannot open it); repair it with qemu-img "
         "check -r first.\n\n",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        makeImage(folder, c.format, c.options);
        if (c.damaged) {
            const int fd = ::open((folder / "disk.img").c_str(), O_WRONLY);
            const std::string junk(4096, '\xee');
            // Past the version and the encryption method, so that only qemu-nbd finds it out.
            ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 40), static_cast<ssize_t>(junk.size()));
            ::close(fd);
        }
        std::string path;
        if (c.withoutQemu) {
            std::filesystem::create_directory(folder / "bin");
            for (const char* tool : {"mcopy", "mdir", "mren", "mdel", "mattrib"}) {
                std::filesystem::create_symlink(std::string("/usr/bin/") + tool, folder / "bin/" + tool);
            }
            path = folder / "bin";
        }
        const Bytes before = readBytes(folder / "disk.img");
        const ProcessResult result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", kServerInImage}, path);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner + c.message);
        EXPECT_EQ(result.errors, "") << "qemu-nbd's own words are never shown";
        EXPECT_TRUE(readBytes(folder / "disk.img") == before);
    }
}

// An open file description lock on `length` bytes from `start` (0: to the end), as QEMU
// and an inspection take them.
struct ByteLock {
    int fd = -1;
    ByteLock(const std::string& path, short type, off_t start, off_t length = 1) {
        fd = ::open(path.c_str(), O_RDWR);
        struct flock lock {};
        lock.l_type = type;
        lock.l_whence = SEEK_SET;
        lock.l_start = start;
        lock.l_len = length;
        EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    }
    ~ByteLock() { ::close(fd); }
};

TEST(DiskImageLocks, InspectionSharesTheImageWithReadersAndNotWithWriters) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const std::string inUse = "\a\n  ERROR: Disk image disk.img is in use by another program!\n\n";
    const std::string floppyLine = "  Disk image: disk.img (drive C: FAT12 at sector 0)\n";
    TempFolder folder;
    makeImage(folder, "raw");
    const Bytes before = readBytes(folder / "disk.img");
    {
        // Another inspection: every byte but QEMU's write byte. --info goes ahead, an exchange does not.
        const ByteLock below(folder / "disk.img", F_RDLCK, 0, 101);
        const ByteLock above(folder / "disk.img", F_RDLCK, 102, 0);
        ProcessResult result = kedro(folder, {"--image", "disk.img", "--info", kServerInImage});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output.rfind(kBanner + floppyLine + "\n  File: " + kServerInImage + "\n", 0), 0u) << result.output;
        result = kedro(folder, {"--image", "disk.img", "LOADER.EXE", kServerInImage});
        EXPECT_EQ(result.output, kBanner + inUse);
    }
    {
        // A QEMU that writes holds only shared locks, its "write" permission on byte 101.
        const ByteLock writer(folder / "disk.img", F_RDLCK, 101);
        for (const char* command : {"--info", "--check"}) {
            const ProcessResult result = kedro(folder, {"--image", "disk.img", command, "LOADER.EXE", kServerInImage});
            EXPECT_EQ(result.status, 1) << command;
            EXPECT_EQ(result.output, kBanner + inUse) << command;
        }
    }
    EXPECT_TRUE(readBytes(folder / "disk.img") == before);
}

TEST(DiskImageLocks, AReadOnlyImageCanBeInspected) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "runs as root, with a user nobody";
    for (const std::string format : {"raw", "qcow2"}) {
        SCOPED_TRACE(format);
        TempFolder folder;
        makeImage(folder, format);
        // The folder is nobody's; the image root's, which nobody may only read.
        ASSERT_EQ(::chown(folder.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        ASSERT_EQ(::chmod((folder / "disk.img").c_str(), 0444), 0);
        const Bytes before = readBytes(folder / "disk.img");
        ProcessOptions asNobody;
        asNobody.user = static_cast<int>(nobody->pw_uid);
        asNobody.group = static_cast<int>(nobody->pw_gid);
        ProcessResult result =
            runProcess(KEDRO_BINARY, {"--image", "disk.img", "--check", "LOADER.EXE", kServerInImage}, folder.path, "", asNobody);
        if (result.status == 125 || result.status == 127) GTEST_SKIP() << "user nobody cannot reach the binary here";
        const std::string line = "  Disk image: disk.img (" + (format == "raw" ? "" : format + ", ") + "drive C: FAT12 at sector 0)\n";
        EXPECT_EQ(result.output.rfind(kBanner + line, 0), 0u) << result.output;
        if (format == "raw") {
            // Read through, and told in the exchange's own words that it could not open the image.
            EXPECT_EQ(result.output, kBanner + line + pathsShown(kServerInImage, "LOADER.EXE") +
                                         "\a\n  Error opening disk image disk.img : Permission denied\n\n\n");
        }
        result = runProcess(KEDRO_BINARY, {"--image", "disk.img", "LOADER.EXE", kServerInImage}, folder.path, "", asNobody);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner + "\a\n  Error opening disk image disk.img : Permission denied\n\n\n");
        EXPECT_TRUE(readBytes(folder / "disk.img") == before);
    }
}

// Whether another program holds QEMU's "write" byte (101), the last of the locks a QEMU
// that writes takes one byte at a time as it opens an image.
bool lockedByOther(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 101;
    lock.l_len = 1;
    ::fcntl(fd, F_OFD_GETLK, &lock);
    ::close(fd);
    return lock.l_type != F_UNLCK;
}

TEST(DiskImageLocks, AnImageARunningEmulatorHoldsIsRefusedUnchanged) {
    const bool installed = runProcess("/bin/sh", {"-c", "command -v qemu-system-x86_64"}, "/").status == 0;
    if (!installed && std::getenv("CI") == nullptr) GTEST_SKIP() << "qemu-system-x86 is needed";
    ASSERT_TRUE(installed) << "CI installs qemu-system-x86";
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    for (const std::string format : {"raw", "qcow2"}) {
        SCOPED_TRACE(format);
        TempFolder folder;
        makeImage(folder, format);
        const Bytes before = readBytes(folder / "disk.img");
        // Stopped before its first instruction (-S): it only holds the disk.
        const StartedProcess emulator = startProcess(
            "/usr/bin/env",
            {"qemu-system-x86_64", "-S", "-display", "none", "-nodefaults", "-drive", "file=disk.img,format=" + format + ",if=ide"},
            folder.path);
        // It takes its locks as it starts; a bounded wait for them, not a measure of time.
        for (int tries = 0; tries < 600 && !lockedByOther(folder / "disk.img"); ++tries) ::usleep(50 * 1000);
        ASSERT_TRUE(lockedByOther(folder / "disk.img")) << "the emulator holds the image";
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {"--image", "disk.img", "LOADER.EXE", kServerInImage}, {"--image", "disk.img", "--info", kServerInImage}}) {
            const ProcessResult result = kedro(folder, command);
            EXPECT_EQ(result.status, 1) << command[2];
            EXPECT_EQ(result.output, kBanner + "\a\n  ERROR: Disk image disk.img is in use by another program!\n\n");
        }
        ::kill(emulator.pid, SIGKILL);
        ::waitpid(emulator.pid, nullptr, 0);
        ::close(emulator.output);
        EXPECT_TRUE(readBytes(folder / "disk.img") == before) << "the image is unchanged";
    }
}

// A run that waits at its question, its answer written later into `answer`.
struct WaitingRun {
    pid_t pid = -1;
    int answer = -1;
};

WaitingRun startWaitingRun(const TempFolder& folder, const std::vector<std::string>& arguments) {
    int input[2];
    EXPECT_EQ(::pipe(input), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], STDIN_FILENO);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::close(input[1]);
        if (::chdir(folder.path.c_str()) != 0) _exit(125);
        std::vector<char*> argv{const_cast<char*>(KEDRO_BINARY)};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execv(KEDRO_BINARY, argv.data());
        _exit(127);
    }
    ::close(input[0]);
    return {pid, input[1]};
}

TEST(DiskImageLocks, NoEmulatorStartsOnAnImageWhileARunHoldsIt) {
    const bool installed = runProcess("/bin/sh", {"-c", "command -v qemu-system-x86_64"}, "/").status == 0;
    if (!installed && std::getenv("CI") == nullptr) GTEST_SKIP() << "qemu-system-x86 is needed";
    ASSERT_TRUE(installed) << "CI installs qemu-system-x86";
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    ServerSample server;
    server.loaderLevel = 2;  // the run asks
    putFile(image, image.volumes[1], kServerInImage, samples::makeServer(server));
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({})));
    const Bytes before = readBytes(image.path);
    const WaitingRun run = startWaitingRun(folder, {"--image", "disk.img", "LOADER.EXE", kServerInImage});
    for (int tries = 0; tries < 600 && !lockedByOther(image.path); ++tries) ::usleep(50 * 1000);
    ASSERT_TRUE(lockedByOther(image.path)) << "the run holds the image";
    ProcessOptions options;
    options.captureErrors = true;
    const ProcessResult emulator = runProcess(
        "/usr/bin/env", {"qemu-system-x86_64", "-S", "-display", "none", "-nodefaults", "-drive", "file=disk.img,format=raw,if=ide"},
        folder.path, "", options);
    EXPECT_NE(emulator.status, 0) << "the emulator does not start";
    EXPECT_NE(emulator.errors.find("lock"), std::string::npos) << emulator.errors;
    ASSERT_EQ(::write(run.answer, "n", 1), 1);
    ::close(run.answer);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_TRUE(readBytes(image.path) == before);
}

}  // namespace
}  // namespace kedro::testing

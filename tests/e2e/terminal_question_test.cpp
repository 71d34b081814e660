// The question on a real (pseudo-)terminal: shown before any key, type-ahead dropped,
// cursor keys ignored whole, and the terminal's echo back on whatever ends the run.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// There is no line end after it, as the answer appears on the same line. The tests wait for this
// text before they send a key.
const std::string kQuestion = "  Do you want to continue anyway (y/n)? ";

// Runs the program on the slave side of a pseudo-terminal while the test types and reads on the
// master side. What is read gathers in `output`, but only during waitFor() and finish(), so a test
// must call finish() before it judges the complete output. The test keeps the slave open too,
// which lets it read the terminal's settings after the program has gone.
class PtySession {
public:
    // `environment`: NAME=VALUE each, set over the test's own.
    PtySession(const std::string& folder, const std::vector<std::string>& arguments, bool typeAhead,
               const std::vector<std::string>& environment = {}) {
        if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        struct termios settings {};
        tcgetattr(slave_, &settings);
        // With OPOST the terminal would turn each line end into carriage return and line feed, and
        // the comparisons with expected text would fail.
        settings.c_oflag &= static_cast<tcflag_t>(~OPOST);  // output byte for byte
        // ECHO and ICANON are the state that echoIsOn() looks for at the end, so they must be on
        // at the start. ISIG turns the byte 3 into SIGINT.
        settings.c_lflag |= ECHO | ICANON | ISIG;
        tcsetattr(slave_, TCSANOW, &settings);
        // Typed before the program even starts, so surely before the question shows.
        if (typeAhead) send("y");
        pid_ = fork();
        if (pid_ == 0) {
            // Only the leader of a session without a terminal can take one as its controlling
            // terminal, so this comes before the ioctl. Without both, Ctrl-C would not reach the
            // program as a signal.
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            dup2(slave_, STDIN_FILENO);
            dup2(slave_, STDOUT_FILENO);
            close(master_);
            if (chdir(folder.c_str()) != 0) _exit(125);
            // putenv keeps the pointer and not a copy; the strings live in `environment`, which
            // outlasts the execv below.
            for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
            std::vector<char*> argv{const_cast<char*>(KEDRO_BINARY)};
            for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
            argv.push_back(nullptr);
            execv(KEDRO_BINARY, argv.data());
            // _exit skips the exit handlers and buffered output that the child inherited from the
            // test process.
            _exit(127);
        }
    }

    ~PtySession() {
        // A failed assertion can leave a test before finish(), with the program still waiting for
        // a key; it is then ended and reaped here.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
    }

    void send(const std::string& bytes) { ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // Reads what the program prints until `text` shows or `milliseconds` pass.
    bool waitFor(const std::string& text, int milliseconds = 5000) {
        // One deadline for the whole wait, so output that trickles in cannot prolong it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        // Searches everything read so far, so text that came with an earlier read counts at once.
        while (output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !readSome(static_cast<int>(left))) return false;
        }
        return true;
    }

    void terminate() { kill(pid_, SIGTERM); }

    bool stillRunningAfter(int milliseconds) {
        usleep(static_cast<useconds_t>(milliseconds) * 1000);
        // With WNOHANG, waitpid returns 0 as long as the child has not ended.
        return waitpid(pid_, &status_, WNOHANG) == 0;
    }

    int finish() {
        // Reading comes before waiting, because a program blocked on a full terminal buffer would
        // never end. After 200 ms of silence the test waits for the exit and then collects what is
        // left.
        while (readSome(200)) {
        }
        if (!exited_) waitpid(pid_, &status_, 0);
        exited_ = true;
        while (readSome(50)) {
        }
        // Follows the shell's convention: an exit status as it is, a death by signal as 128 plus
        // its number, so 130 for SIGINT and 143 for SIGTERM.
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

    bool echoIsOn() const {
        struct termios settings {};
        tcgetattr(slave_, &settings);
        return (settings.c_lflag & ECHO) != 0 && (settings.c_lflag & ICANON) != 0;
    }

    std::string output;

private:
    bool readSome(int milliseconds) {
        // As the test holds the slave open itself, the program's exit need not show up as an end
        // of input; the timeout is what ends the reading.
        struct pollfd ready {master_, POLLIN, 0};
        if (poll(&ready, 1, milliseconds) <= 0) return false;
        char buffer[4096];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    int status_ = 0;
    bool exited_ = false;
};

struct AskingPair {
    TempFolder folder;
    Bytes server;
    AskingPair() {
        LoaderSample loader;
        ServerSample serverSample;
        serverSample.loaderLevel = loader.loaderLevel;  // the same level: the question is asked
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
        // Kept so that a test can compare the file on disk with it after a refusal.
        server = samples::makeServer(serverSample);
        samples::writeFile(folder / "SERVER.EXE", server);
    }
    std::string shownBeforeKeys() const {
        return kBanner + pathsShown("SERVER.EXE", "LOADER.EXE") +
               "\a  WARNING: The Server File contains a loader that is the same or newer\n"
               "           than the Loader File you are attempting to swap in!\n\n" + typesAndLevels("2", "2") + kQuestion;
    }
};

TEST(TerminalQuestion, ACursorKeyIsIgnoredWholeAndYGoesOn) {
    AskingPair pair;
    PtySession session(pair.folder.path, {"LOADER.EXE", "SERVER.EXE"}, false);
    ASSERT_TRUE(session.waitFor(kQuestion)) << session.output;
    EXPECT_EQ(session.output, pair.shownBeforeKeys()) << "the question shows before any key";
    session.send("\x1b[A");  // cursor up: an Escape at the head of a burst
    // A lone Escape refuses, as the next test shows, so a program that took the first byte by
    // itself would have ended within this time.
    EXPECT_TRUE(session.stillRunningAfter(300));
    session.send("\x1bOP");  // F1
    EXPECT_TRUE(session.stillRunningAfter(300));
    session.send("Y");
    EXPECT_EQ(session.finish(), 0);
    // The capital Y is accepted and shown as a small y.
    EXPECT_EQ(session.output, pair.shownBeforeKeys() + "y\n\n" + kInstalling + successText());
    EXPECT_TRUE(session.echoIsOn());
}

TEST(TerminalQuestion, TypeAheadDoesNotAnswerAndALoneEscapeRefuses) {
    AskingPair pair;
    PtySession session(pair.folder.path, {"LOADER.EXE", "SERVER.EXE"}, true);
    ASSERT_TRUE(session.waitFor(kQuestion));
    EXPECT_TRUE(session.stillRunningAfter(300)) << "a key typed ahead is no answer";
    session.send("\x1b");
    EXPECT_EQ(session.finish(), 1);
    // A search and not a comparison of the whole, because the terminal echoes the early y into the
    // output before the program has switched echo off.
    EXPECT_NE(session.output.find(kQuestion + "\n\n  Program terminated by user.\n"), std::string::npos) << session.output;
    EXPECT_EQ(readWholeFile(pair.folder / "SERVER.EXE"), std::string(pair.server.begin(), pair.server.end()));
    EXPECT_TRUE(session.echoIsOn());
}

TEST(TerminalQuestion, CtrlCEndsTheRunAtOnceWithEchoBackOn) {
    AskingPair pair;
    PtySession session(pair.folder.path, {"LOADER.EXE", "SERVER.EXE"}, false);
    ASSERT_TRUE(session.waitFor(kQuestion));
    // Shows that the program did change the terminal; otherwise finding echo on at the end would
    // prove nothing.
    EXPECT_FALSE(session.echoIsOn()) << "no echo while the question waits";
    session.send("\x03");
    EXPECT_EQ(session.finish(), 128 + SIGINT);
    EXPECT_EQ(session.output, pair.shownBeforeKeys());
    EXPECT_TRUE(session.echoIsOn());
    EXPECT_FALSE(fileExists(pair.folder / "SERVER$$.SWP"));
}

TEST(TerminalQuestion, ATerminationSignalAlsoPutsTheTerminalBack) {
    AskingPair pair;
    PtySession session(pair.folder.path, {"LOADER.EXE", "SERVER.EXE"}, false);
    ASSERT_TRUE(session.waitFor(kQuestion));
    // Sent with kill and not typed, the signal tests a way out that does not depend on the
    // terminal.
    ASSERT_FALSE(session.echoIsOn());
    session.terminate();
    EXPECT_EQ(session.finish(), 128 + SIGTERM);
    EXPECT_TRUE(session.echoIsOn());
}

// On a disk image the break ends the run on its own way out: the terminal is put back, the
// staging folder with its copy of the server file goes, and the run ends as the break ends it.
TEST(TerminalQuestion, CtrlCOnADiskImageLeavesTheImageAndNothingElse) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    ServerSample server;
    server.loaderLevel = 2;  // the same level: the question is asked
    samples::writeFile(folder / "LOADER.EXE", samples::makeLoader({}));
    const std::string serverPath = "C:\\VXSERVER\\SERVER.EXE";
    putFile(image, image.volumes[1], serverPath, samples::makeServer(server));
    // An empty folder handed over as TMPDIR, so that anything staged there would be seen, both
    // while the question waits and after the break.
    std::filesystem::create_directory(folder / "tmp");
    // Read after putFile, which itself changes the image.
    const Bytes before = readBytes(image.path);
    PtySession session(folder.path, {"--image", "disk.img", "LOADER.EXE", serverPath}, false, {"TMPDIR=" + folder / "tmp"});
    ASSERT_TRUE(session.waitFor(kQuestion)) << session.output;
    EXPECT_FALSE(session.echoIsOn()) << "no echo while the question waits";
    EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp")) << "a run on an image stages nothing";
    session.send("\x03");
    EXPECT_EQ(session.finish(), 128 + SIGINT);
    EXPECT_EQ(session.output, kBanner + "  Disk image: disk.img (drive C: FAT12 at sector 0)\n" +
                                  pathsShown(serverPath, "LOADER.EXE") + questionAsked("2", "2"));
    EXPECT_TRUE(session.echoIsOn());
    EXPECT_TRUE(std::filesystem::is_empty(folder / "tmp"));
    // Compared inside EXPECT_TRUE so that a failure does not print two whole disk images.
    EXPECT_TRUE(readBytes(image.path) == before);
}

}  // namespace
}  // namespace kedro::testing

#include "platform/linux/helper_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/break_signals.h"

extern char** environ;

namespace kedro {

namespace {

constexpr int kListeningFd = 3;  // SD_LISTEN_FDS_START

// This process's environment without socket activation's variables of its own parent,
// and, for a listening socket, LISTEN_FDS=1 and room for LISTEN_PID, which only the child
// knows: the digits go in after the fork, where nothing may allocate.
std::vector<std::string> helperEnvironment(bool listening) {
    std::vector<std::string> words;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "LISTEN_", 7) != 0) words.emplace_back(*entry);
    }
    if (listening) {
        words.emplace_back("LISTEN_FDS=1");
        words.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
    }
    return words;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Writes `number` in decimal at `to`, which has room for it and its end.
void writeDecimal(char* to, long number) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0);
    while (count > 0) *to++ = digits[--count];
    *to = '\0';
}

// The child, between fork and exec: only async-signal-safe calls, and never a return. They
// are the system's own, not SystemCalls': a test's log of a call allocates, which is not
// async-signal-safe, and any failure here ends the child with the exec's status 127.
[[noreturn]] void becomeHelper(const char* program, char* const* argv, char* const* envp, char* listenPid, pid_t parent,
                               const sigset_t& mask, int null, int output, int listening) {
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // Dies with its parent; a parent already gone (the child now a subreaper's or init's)
    // leaves it nothing to serve.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // The standard descriptors first: the null device or the output may be descriptor 3.
    const int out = output >= 0 ? output : null;
    if (::dup2(null, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0) ::_exit(127);
    if (listening >= 0) {
        // dup2 onto itself would keep close-on-exec.
        if (listening == kListeningFd) {
            if (::fcntl(listening, F_SETFD, 0) != 0) ::_exit(127);
        } else if (::dup2(listening, kListeningFd) != kListeningFd) {
            ::_exit(127);
        }
        writeDecimal(listenPid, ::getpid());
    }
    ::execve(program, argv, envp);
    ::_exit(127);
}

}  // namespace

int startHelper(SystemCalls& calls, const HelperLaunch& launch, pid_t& child) {
    std::vector<std::string> arguments = launch.arguments;
    std::vector<char*> argv = pointers(arguments);
    std::vector<std::string> environment = helperEnvironment(launch.listening >= 0);
    std::vector<char*> envp = pointers(environment);
    char* listenPid = launch.listening >= 0 ? envp[envp.size() - 2] + std::strlen("LISTEN_PID=") : nullptr;
    const sigset_t mask = childSignalMask();
    const pid_t parent = ::getpid();
    const int null = calls.open("/dev/null", O_RDWR | O_CLOEXEC, 0);
    if (null < 0) return errno;
    const pid_t pid = calls.fork();
    if (pid == 0) becomeHelper(launch.program.c_str(), argv.data(), envp.data(), listenPid, parent, mask, null,
                               launch.output, launch.listening);
    const int error = errno;
    calls.close(null);
    if (pid < 0) return error;
    child = pid;
    return 0;
}

int waitForHelper(SystemCalls& calls, pid_t child, int& status) {
    for (;;) {
        if (calls.waitpid(child, &status, 0) == child) return 0;
        if (errno != EINTR) return errno;
    }
}

namespace {

// A folder of the PATH that does not hold the program this user may run: the search goes on,
// as the shell's does.
bool notHere(int error) {
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP || error == ENAMETOOLONG;
}

}  // namespace

int programOnPath(SystemCalls& calls, const std::string& name, std::string& path) {
    const char* variable = std::getenv("PATH");
    const std::string folders = variable ? variable : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (calls.access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return 0;
        }
        const int error = errno != 0 ? errno : EIO;
        if (!notHere(error)) return error;
        if (end == std::string::npos) return ENOENT;
        start = end + 1;
    }
}

}  // namespace kedro

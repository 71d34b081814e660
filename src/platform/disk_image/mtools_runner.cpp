#include "platform/disk_image/mtools_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/posix/break_signals.h"

extern char** environ;

namespace kedro {

namespace {

// The environment of the run, with mtools told to take images as they are and to read no
// configuration that could map drives elsewhere.
std::vector<std::string> mtoolsEnvironment() {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (variable.rfind("MTOOLS", 0) == 0) continue;
        variables.push_back(variable);
    }
    variables.push_back("MTOOLS_SKIP_CHECK=1");
    variables.push_back("MTOOLSRC=/dev/null");
    return variables;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Starts `program` with no input and its output and errors into the two pipes, from an
// argument vector and no shell: the process id, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int outputEnd, int errorEnd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorEnd, STDERR_FILENO);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment = mtoolsEnvironment();
    std::vector<char*> argvPointers = pointers(argv);
    std::vector<char*> environmentPointers = pointers(environment);
    // A break to the whole process group cannot cut the program off mid-write: it starts
    // with the break signals blocked, and the run acts on them once it has ended.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    const sigset_t blocked = childSignalMask();
    posix_spawnattr_setsigmask(&attributes, &blocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int spawned =
        posix_spawnp(&pid, program.c_str(), &actions, &attributes, argvPointers.data(), environmentPointers.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

// Reads both pipes as they fill, so that neither can stop the program, until both end.
void readBoth(int output, int errors, std::string& outputText, std::string& errorText) {
    pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (pollfd& fd : fds) {
            if (fd.fd < 0 || fd.revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
            if (n > 0) {
                (fd.fd == output ? outputText : errorText).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fd.fd = -1;
                --open;
            }
        }
    }
}

int exitStatusOf(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

MtoolsResult MtoolsRunner::run(const std::string& program, const std::vector<std::string>& arguments) {
    MtoolsResult result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    const pid_t pid = spawn(program, arguments, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    std::string errors;
    if (pid > 0) {
        readBoth(out[0], err[0], result.output, errors);
        result.status = exitStatusOf(pid);
    }
    ::close(out[0]);
    ::close(err[0]);
    result.errorLine = errors.substr(0, errors.find('\n'));
    return result;
}

bool mtoolsInstalled() {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!folder.empty() && ::access((folder + "/mcopy").c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) return false;
        start = end + 1;
    }
}

}  // namespace kedro

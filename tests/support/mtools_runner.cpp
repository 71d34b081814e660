#include "support/mtools_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/break_signals.h"

namespace kedro {

namespace {

// The variable of the caller's environment named `name` ("TZ"), as NAME=VALUE; empty when unset.
std::string callersVariable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(name) + "=" + value : std::string();
}

}  // namespace

std::vector<std::string> mtoolsEnvironment(const std::string& home) {
    // Nothing of the caller's reaches mtools but PATH and TZ (file times on the user's
    // clock); every setting mtools takes from its files or the environment is fixed here:
    // HOME (for ~/.mtoolsrc), MTOOLSRC and MCWD in our folder, the settings file empty;
    // MTOOLS_SKIP_CHECK and MTOOLS_FAT_COMPATIBILITY (volumes taken as DOS takes them),
    // MTOOLS_NO_VFAT (short names only, as DOS writes them), MTOOLS_NAME_NUMERIC_TAIL,
    // MTOOLS_LOWER_CASE, MTOOLS_DOTTED_DIR, MTOOLS_TWENTY_FOUR_HOUR_CLOCK and
    // MTOOLS_DATE_STRING (the listings we read), MTOOLS_LOCK_TIMEOUT, MTOOLS_RATE_0 and
    // MTOOLS_RATE_ANY, DEFAULT_CODEPAGE=850 with LC_ALL=C.UTF-8 (names UTF-8 here, code
    // page 850 in the image). The rest (SOURCE_DATE_EPOCH, mtools' debugging switches, the
    // locale's other variables) is left out. These variables win over /etc/mtools.conf,
    // which mtools reads whatever they say.
    std::vector<std::string> variables = {
        "HOME=" + home,
        "MTOOLSRC=" + home + "/" + MtoolsRunner::kSettingsFile,
        "MCWD=" + home + "/.mcwd",
        "MTOOLS_SKIP_CHECK=1",
        "MTOOLS_FAT_COMPATIBILITY=1",
        "MTOOLS_NO_VFAT=1",
        "MTOOLS_NAME_NUMERIC_TAIL=1",
        "MTOOLS_LOWER_CASE=0",
        "MTOOLS_DOTTED_DIR=0",
        "MTOOLS_TWENTY_FOUR_HOUR_CLOCK=1",
        "MTOOLS_DATE_STRING=yyyy-mm-dd",
        "MTOOLS_LOCK_TIMEOUT=30",
        "MTOOLS_RATE_0=0",
        "MTOOLS_RATE_ANY=0",
        "DEFAULT_CODEPAGE=850",
        "LC_ALL=C.UTF-8",
    };
    for (const char* name : {"PATH", "TZ"}) {
        const std::string variable = callersVariable(name);
        if (!variable.empty()) variables.push_back(variable);
    }
    return variables;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& words) {
    std::vector<char*> list;
    for (std::string& word : words) list.push_back(word.data());
    list.push_back(nullptr);
    return list;
}

// Starts `program` with no input and its output and errors into the two pipes, from an
// argument vector and no shell: the process id, or -1.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, std::vector<std::string> environment,
            int outputEnd, int errorEnd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputEnd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorEnd, STDERR_FILENO);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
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
    if (home_.empty()) return result;
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    const pid_t pid = spawn(program, arguments, mtoolsEnvironment(home_), out[1], err[1]);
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

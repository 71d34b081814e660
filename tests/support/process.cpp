/*
 * Forks programs with their standard streams on pipes, gathers what they print and turns their end
 * into one status number. runProcess does all of it in one call; the other two starting functions
 * return a StartedProcess, whose finish() reads the output to its end, closes the pipe ends and
 * reaps the child. A step that fails in the child before the exec shows as exit status 124 to 127,
 * one that fails in the parent as an exception. The rest gives tests temporary folders, file
 * helpers and a process that holds a file open.
 */
#include "support/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kedro::testing {

namespace {

// In the child: the program in place of this process, started in `folder`.
[[noreturn]] void execInFolder(const std::string& program, const std::vector<std::string>& arguments,
                               const std::string& folder) {
    // _exit rather than exit: the child has a copy of the test's unwritten stream buffers, which
    // exit would write out a second time.
    if (chdir(folder.c_str()) != 0) _exit(125);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // execv searches no PATH, so the program must be given by its path; a relative one is taken
    // from the new folder, since chdir came first.
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& folder, const std::string& input, const ProcessOptions& options) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
    // Standard error goes to a file of its own, read once the program has ended.
    std::string errorsPath = (std::filesystem::temp_directory_path() / "kedro-errors-XXXXXX").string();
    // mkstemp writes the name it chose over the X's in errorsPath, which is how the file is found
    // again below.
    const int errors = options.captureErrors ? mkstemp(errorsPath.data()) : -1;
    if (options.captureErrors && errors < 0) throw std::runtime_error("mkstemp");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        if (options.errorsInOutput) dup2(fromChild[1], STDERR_FILENO);
        // This comes after the errorsInOutput line, so when both options are set the file gets
        // standard error.
        if (errors >= 0) dup2(errors, STDERR_FILENO);
        if (!options.outputFile.empty()) {
            // Without O_CREAT the file must exist already; otherwise the child ends with 124.
            const int file = open(options.outputFile.c_str(), O_WRONLY);
            if (file < 0 || dup2(file, STDOUT_FILENO) < 0) _exit(124);
        }
        if (options.closedOutput) close(STDOUT_FILENO);
        close(toChild[0]);
        // If the child kept its copy of this write end, it would never see the end of its own
        // input.
        close(toChild[1]);
        close(fromChild[0]);
        close(fromChild[1]);
        if (options.closedInput) close(STDIN_FILENO);
        // putenv keeps the pointer and not a copy; the strings live in the child's memory until
        // the exec has passed them on.
        for (const std::string& variable : options.environment) putenv(const_cast<char*>(variable.c_str()));
        // The group goes first: once setuid has given up root, setgid would be refused. The folder
        // is entered after this, with the new user's rights.
        if (options.user >= 0 && (setgid(static_cast<gid_t>(options.group)) != 0 || setuid(static_cast<uid_t>(options.user)) != 0)) {
            _exit(126);
        }
        execInFolder(program, arguments, folder);
    }
    close(toChild[0]);
    // While the parent held this end, finish() would wait forever for the output to end.
    close(fromChild[1]);
    // The inputs here are small: they fit the pipe before the child reads them. A program
    // that ends without reading (an answer given ahead) may have closed it first: no SIGPIPE
    // then, here, where the child cannot inherit its being ignored.
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved);
    const ssize_t written = input.empty() ? 0 : write(toChild[1], input.data(), input.size());
    // Kept before sigaction is called again, which may change errno.
    const int writeError = errno;
    sigaction(SIGPIPE, &saved, nullptr);
    if (written != static_cast<ssize_t>(input.size()) && !(written < 0 && writeError == EPIPE)) {
        throw std::runtime_error("write to child");
    }
    // This must come before finish(): a program that reads its input to the end would wait for
    // that end while finish() waits for the program.
    close(toChild[1]);
    ProcessResult result = StartedProcess{pid, fromChild[0]}.finish();
    if (errors >= 0) {
        close(errors);
        result.errors = readWholeFile(errorsPath);
        unlink(errorsPath.c_str());
    }
    return result;
}

StartedProcess startProcess(const std::string& program, const std::vector<std::string>& arguments,
                            const std::string& folder) {
    int fromChild[2];
    if (pipe(fromChild) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        close(fromChild[0]);
        close(fromChild[1]);
        execInFolder(program, arguments, folder);
    }
    close(fromChild[1]);
    return StartedProcess{pid, fromChild[0]};
}

StartedProcess startWaitingProcess(const std::string& program, const std::vector<std::string>& arguments,
                                   const std::string& folder, const std::vector<std::string>& environment) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) throw std::runtime_error("pipe");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(toChild[0], STDIN_FILENO);
        dup2(fromChild[1], STDOUT_FILENO);
        for (const int end : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) close(end);
        for (const std::string& variable : environment) putenv(const_cast<char*>(variable.c_str()));
        execInFolder(program, arguments, folder);
    }
    close(toChild[0]);
    close(fromChild[1]);
    // The write end passes to the StartedProcess. finish() closes it only after the output has
    // ended, so the program must end for some other reason than the end of its input.
    return StartedProcess{pid, fromChild[0], toChild[1]};
}

bool StartedProcess::waitForOutput(const std::string& text) {
    char buffer[4096];
    // The search covers all that was read so far, so a text split over two reads ("rea", "dy") is
    // found, and one that has already shown needs no further read.
    while (shown.find(text) == std::string::npos) {
        const ssize_t n = read(output, buffer, sizeof buffer);
        if (n <= 0) return false;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

ProcessResult StartedProcess::finish() {
    ProcessResult result;
    // These bytes have already left the pipe, so the result has to begin with them.
    result.output = shown;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(output, buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(output);
    if (input >= 0) close(input);
    int status = 0;
    // The wait comes after the reading: a program with more output than the pipe holds could not
    // end before someone read it. An end by signal 9 gives 128 + 9 = 137.
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TempFolder::TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kedro-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // A folder a test made unwritable is opened again before it goes.
    for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // is_directory follows links, so without the second test a link to a folder elsewhere
        // would have that folder's permissions changed. The iterator enters a folder only at the
        // next increment, when its owner has the rights again.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path, ignored);
}

std::string readWholeFile(const std::string& path) {
    // A file that cannot be opened gives an empty string, just as an empty file does.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    // symlink_status does not follow the link, so a link whose target is gone still counts as
    // existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

FileHolder::FileHolder(const std::string& path, int flags) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), flags);
        if (fd < 0 || ::dup2(fd, 3) != 3) ::_exit(1);
        ::close(ready[0]);
        ::fcntl(ready[1], F_SETFD, FD_CLOEXEC);
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(1);
    }
    // Its end of the pipe closes at the exec: the file is open by then.
    ::close(ready[1]);
    // Nothing is written to this pipe: the read blocks until the last copy of the write end is
    // closed, then returns 0.
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 0);
    ::close(ready[0]);
}

// Once waitpid returns, the kernel has closed the holder's descriptors, so the file is no longer
// held when the destructor ends.
FileHolder::~FileHolder() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace kedro::testing

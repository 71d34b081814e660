// The real Linux system calls, watched: each file call is logged with the file it concerns,
// standard output is captured and standard input scripted, and any one call can be made
// to fail, come up short, find the disk full, or stop the process dead before or after it.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/linux/system_calls.h"

namespace kedro::testing {

struct SystemCall {
    std::string name;   // "open", "pread", "pwrite", "fsync", ...
    std::string file;   // the path, or the path the descriptor was opened with
    long long at = -1;  // for pread and pwrite
    std::size_t size = 0;
    std::size_t printedBefore = 0;
};

class ScriptedSystemCalls : public SystemCalls {
public:
    enum class Fault { None, Fail, DiskFull, Short, StopBefore, StopAfter };

    explicit ScriptedSystemCalls(std::string keys = "") : keys_(std::move(keys)) {}
    void plan(std::size_t n, Fault fault) { faultAt_ = n, fault_ = fault; }  // n counts from 1
    // Every call of this name fails with `error`, as on a file system that lacks it
    // ("link" with EPERM, "renameNoReplace" with EINVAL); the call is still logged.
    void refuse(const std::string& name, int error) { refused_[name] = error; }
    // `watcher` looks at the world before each call is made.
    void watch(std::function<void(const SystemCall&)> watcher) { watcher_ = std::move(watcher); }

    const std::vector<SystemCall>& calls() const { return calls_; }
    const std::string& output() const { return output_; }
    // Descriptors opened through these calls and not yet closed.
    const std::set<int>& openDescriptors() const { return open_; }
    std::vector<std::string> openFiles() const;  // the names those were opened with

    int open(const char* path, int flags, mode_t mode) override;
    int close(int fd) override;
    ssize_t pread(int fd, void* data, size_t size, off_t at) override;
    ssize_t pwrite(int fd, const void* data, size_t size, off_t at) override;
    ssize_t read(int fd, void* data, size_t size) override;
    ssize_t write(int fd, const void* data, size_t size) override;
    int fsync(int fd) override;
    // Logged with the file copied into, at its offset.
    ssize_t copyFileRange(int in, off_t* inAt, int out, off_t* outAt, size_t size) override;
    int fstat(int fd, struct stat* info) override;
    int stat(const char* path, struct stat* info) override;
    int lstat(const char* path, struct stat* info) override;
    int fchmod(int fd, mode_t mode) override;
    int fchown(int fd, uid_t owner, gid_t group) override;
    int access(const char* path, int mode) override;
    int renameNoReplace(const char* from, const char* to) override;
    int rename(const char* from, const char* to) override;
    int link(const char* existing, const char* newName) override;
    int unlink(const char* path) override;
    int flock(int fd, int operation) override;
    long pathconf(const char* path, int name) override;
    int fcntl(int fd, int command, int argument) override;
    int lockWholeFile(int fd, short type) override;
    int lockBytes(int fd, short type, off_t start, off_t length) override;
    int lockInTheWay(int fd, struct flock* lock) override;
    // Logged with the new length as `at`.
    int shorten(int fd, off_t length) override;
    char* realpath(const char* path, char* resolved) override;
    char* makeTemporaryFolder(char* pattern) override;
    int removeTree(const char* path) override;
    int copyExtendedAttributes(int from, int to) override;
    // A fork is logged in the parent alone: the child makes no call through here.
    pid_t fork() override;
    pid_t waitpid(pid_t child, int* status, int options) override;
    int pipe(int ends[2]) override;
    int kill(pid_t process, int signalNumber) override;
    // Standard input, whose keys are scripted, is always ready; the other descriptors are
    // polled as they are. Logged with the first descriptor's file.
    int poll(pollfd* fds, nfds_t count, int timeout) override;
    int nonBlockingPipe(int ends[2]) override;
    int socket(int domain, int type, int protocol) override;
    // Logged with the socket's path.
    int bind(int fd, const sockaddr* address, socklen_t length) override;
    int listen(int fd, int backlog) override;
    int connect(int fd, const sockaddr* address, socklen_t length) override;
    ssize_t readlink(const char* path, char* target, size_t size) override;
    int listFolder(const char* path, std::vector<std::string>& names) override;
    // Output shows at once, as on a terminal; input is a pipe.
    int isatty(int fd) override { return fd == STDOUT_FILENO ? 1 : 0; }

private:
    // Logs the call; gives the fault planned for it (a failure sets errno).
    Fault begin(const char* name, const std::string& file, long long at = -1, std::size_t size = 0);
    void end();  // a stop planned after this call happens here
    // A call that either fails as planned or is made: `call` makes it.
    template <typename Call>
    auto failOrMake(const char* name, const std::string& file, Call call) -> decltype(call()) {
        const Fault fault = begin(name, file);
        if (fault == Fault::Fail || fault == Fault::DiskFull) return -1;
        if (const auto refused = refused_.find(name); refused != refused_.end()) {
            end();
            errno = refused->second;
            return -1;
        }
        const auto result = call();
        end();
        return result;
    }
    std::string fileOf(int fd) const;

    std::string keys_;
    std::string output_;
    std::vector<SystemCall> calls_;
    std::vector<std::pair<int, std::string>> names_;
    std::set<int> open_;
    std::map<std::string, int> refused_;
    std::function<void(const SystemCall&)> watcher_;
    std::size_t faultAt_ = 0;
    Fault fault_ = Fault::None;
};

}  // namespace kedro::testing

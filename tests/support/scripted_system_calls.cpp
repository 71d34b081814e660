/*
 * Stands between the program and the kernel so that a test can count, log and spoil single system
 * calls. A logged call goes through begin(), which records it and picks the fault, then through
 * the real call of the base class, then through end(). Most do so by way of failOrMake(); the ones
 * that need an offset, a pointer result or special handling spell the steps out. Reads and writes
 * of the standard streams go to the scripted keys and the captured output instead, and are not
 * counted. The length of the log is the call counter that the plan is matched against.
 */
#include "support/scripted_system_calls.h"

#include <signal.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kedro::testing {

// The entry is added before the count is compared, so the numbers start at 1: with plan(3,
// Fault::Fail) the first two calls give None and the third gives Fail. The initial plan of 0
// matches no call, since the log holds at least one entry by then.
ScriptedSystemCalls::Fault ScriptedSystemCalls::begin(const char* name, const std::string& file, long long at,
                                                      std::size_t size) {
    calls_.push_back(SystemCall{name, file, at, size, output_.size()});
    // The watcher sees the entry already in the log but the real call not yet made, so the files
    // are still as the previous call left them.
    if (watcher_) watcher_(calls_.back());
    if (calls_.size() != faultAt_) return Fault::None;
    // SIGKILL cannot be caught, so no destructor or handler tidies up, just as when a machine
    // stops. The global kill is used because the override would log a call of its own.
    if (fault_ == Fault::StopBefore) ::kill(::getpid(), SIGKILL);
    // Callers return their failure value straight after this, so errno still holds the planned
    // error when the program looks at it.
    if (fault_ == Fault::Fail) errno = EIO;
    if (fault_ == Fault::DiskFull) errno = ENOSPC;
    return fault_;
}

// Compares the log's length again, so it speaks of the call begun last. A return for a planned
// failure skips it, as no real call was made.
void ScriptedSystemCalls::end() {
    if (calls_.size() == faultAt_ && fault_ == Fault::StopAfter) ::kill(::getpid(), SIGKILL);
}

// A descriptor that did not come from open(), such as a pipe end or a socket, gives an empty name.
std::string ScriptedSystemCalls::fileOf(int fd) const {
    for (const auto& [open, name] : names_) {
        if (open == fd) return name;
    }
    return {};
}

// In the order they were opened; a file open twice is listed twice.
std::vector<std::string> ScriptedSystemCalls::openFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : names_) files.push_back(entry.second);
    return files;
}

int ScriptedSystemCalls::open(const char* path, int flags, mode_t mode) {
    const int fd = failOrMake("open", path, [&] { return SystemCalls::open(path, flags, mode); });
    // A failed open, planned or real, leaves no entry behind, so a leak check counts only
    // descriptors that exist.
    if (fd >= 0) {
        names_.emplace_back(fd, path);
        open_.insert(fd);
    }
    return fd;
}

// Written out because failOrMake() would skip the real close on a planned failure and leak the
// descriptor. The name is looked up first, while the entry is still there.
int ScriptedSystemCalls::close(int fd) {
    const Fault fault = begin("close", fileOf(fd));
    // A close that fails still lets go of the descriptor.
    const int result = SystemCalls::close(fd);
    open_.erase(fd);
    // Linux hands out the lowest free number again. An old entry left here would be found first by
    // fileOf(), and the next file opened would be logged under the wrong name.
    names_.erase(std::remove_if(names_.begin(), names_.end(), [fd](const auto& entry) { return entry.first == fd; }),
                 names_.end());
    end();
    // Set again here because the real close ran after begin() and may have changed errno.
    if (fault == Fault::Fail) {
        errno = EIO;
        return -1;
    }
    return result;
}

ssize_t ScriptedSystemCalls::pread(int fd, void* data, size_t size, off_t at) {
    const Fault fault = begin("pread", fileOf(fd), at, size);
    if (fault == Fault::Fail || fault == Fault::DiskFull) return -1;
    // The log keeps the size asked for, while the real call gets half: 4096 becomes 2048. A size
    // of 1 stays, because 0 bytes would look like the end of the file.
    if (fault == Fault::Short && size > 1) size /= 2;
    const ssize_t n = SystemCalls::pread(fd, data, size, at);
    end();
    return n;
}

ssize_t ScriptedSystemCalls::pwrite(int fd, const void* data, size_t size, off_t at) {
    const Fault fault = begin("pwrite", fileOf(fd), at, size);
    if (fault == Fault::Fail || fault == Fault::DiskFull) return -1;
    // The first half really is written: of 9 bytes, 4 reach the file, and the caller has to go on
    // from there.
    if (fault == Fault::Short && size > 1) size /= 2;
    const ssize_t n = SystemCalls::pwrite(fd, data, size, at);
    end();
    return n;
}

// Standard input gives one key per call, however large the buffer, and 0 for end of input once the
// keys are used up.
ssize_t ScriptedSystemCalls::read(int fd, void* data, size_t size) {
    if (fd != STDIN_FILENO) return SystemCalls::read(fd, data, size);
    if (keys_.empty() || size == 0) return 0;
    static_cast<char*>(data)[0] = keys_.front();
    keys_.erase(0, 1);
    return 1;
}

// Captured output is taken whole and not logged as a call, so a change in the messages does not
// shift the numbers of the calls a plan counts.
ssize_t ScriptedSystemCalls::write(int fd, const void* data, size_t size) {
    if (fd != STDOUT_FILENO) return SystemCalls::write(fd, data, size);
    output_.append(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

// The offset is read through outAt for the log, so outAt must not be null here.
ssize_t ScriptedSystemCalls::copyFileRange(int in, off_t* inAt, int out, off_t* outAt, size_t size) {
    const Fault fault = begin("copyFileRange", fileOf(out), *outAt, size);
    if (fault == Fault::Fail || fault == Fault::DiskFull) return -1;
    // Looked up after the plan, so a fault planned for this very call wins. A refused call still
    // has its number in the log and can still be a stopping point.
    if (const auto refused = refused_.find("copyFileRange"); refused != refused_.end()) {
        end();
        errno = refused->second;
        return -1;
    }
    if (fault == Fault::Short && size > 1) size /= 2;
    const ssize_t n = SystemCalls::copyFileRange(in, inAt, out, outAt, size);
    end();
    return n;
}

int ScriptedSystemCalls::fsync(int fd) {
    return failOrMake("fsync", fileOf(fd), [&] { return SystemCalls::fsync(fd); });
}

int ScriptedSystemCalls::fstat(int fd, struct stat* info) {
    return failOrMake("fstat", fileOf(fd), [&] { return SystemCalls::fstat(fd, info); });
}

int ScriptedSystemCalls::stat(const char* path, struct stat* info) {
    return failOrMake("stat", path, [&] { return SystemCalls::stat(path, info); });
}

int ScriptedSystemCalls::lstat(const char* path, struct stat* info) {
    return failOrMake("lstat", path, [&] { return SystemCalls::lstat(path, info); });
}

int ScriptedSystemCalls::fchmod(int fd, mode_t mode) {
    return failOrMake("fchmod", fileOf(fd), [&] { return SystemCalls::fchmod(fd, mode); });
}

int ScriptedSystemCalls::fchown(int fd, uid_t owner, gid_t group) {
    return failOrMake("fchown", fileOf(fd), [&] { return SystemCalls::fchown(fd, owner, group); });
}

int ScriptedSystemCalls::access(const char* path, int mode) {
    return failOrMake("access", path, [&] { return SystemCalls::access(path, mode); });
}

// Both renames are logged under the old name, so a test that looks for one must search for the
// file that was moved.
int ScriptedSystemCalls::renameNoReplace(const char* from, const char* to) {
    return failOrMake("renameNoReplace", from, [&] { return SystemCalls::renameNoReplace(from, to); });
}

int ScriptedSystemCalls::rename(const char* from, const char* to) {
    return failOrMake("rename", from, [&] { return SystemCalls::rename(from, to); });
}

// Logged under the name being made, unlike the renames.
int ScriptedSystemCalls::link(const char* existing, const char* newName) {
    return failOrMake("link", newName, [&] { return SystemCalls::link(existing, newName); });
}

int ScriptedSystemCalls::unlink(const char* path) {
    return failOrMake("unlink", path, [&] { return SystemCalls::unlink(path); });
}

int ScriptedSystemCalls::fcntl(int fd, int command, int argument) {
    return failOrMake("fcntl", fileOf(fd), [&] { return SystemCalls::fcntl(fd, command, argument); });
}

int ScriptedSystemCalls::lockWholeFile(int fd, short type) {
    return failOrMake("lockWholeFile", fileOf(fd), [&] { return SystemCalls::lockWholeFile(fd, type); });
}

int ScriptedSystemCalls::lockBytes(int fd, short type, off_t start, off_t length) {
    return failOrMake("lockBytes", fileOf(fd), [&] { return SystemCalls::lockBytes(fd, type, start, length); });
}

int ScriptedSystemCalls::lockInTheWay(int fd, struct flock* lock) {
    return failOrMake("lockInTheWay", fileOf(fd), [&] { return SystemCalls::lockInTheWay(fd, lock); });
}

// Calls begin() itself so that the length gets into the log, which failOrMake() has no way to pass
// on.
int ScriptedSystemCalls::shorten(int fd, off_t length) {
    const Fault fault = begin("shorten", fileOf(fd), length);
    if (fault == Fault::Fail || fault == Fault::DiskFull) return -1;
    const int result = SystemCalls::shorten(fd, length);
    end();
    return result;
}

// Failure is a null pointer here, which the -1 of failOrMake() cannot express; the same holds for
// makeTemporaryFolder().
char* ScriptedSystemCalls::realpath(const char* path, char* resolved) {
    const Fault fault = begin("realpath", path);
    if (fault == Fault::Fail || fault == Fault::DiskFull) return nullptr;
    char* made = SystemCalls::realpath(path, resolved);
    end();
    return made;
}

char* ScriptedSystemCalls::makeTemporaryFolder(char* pattern) {
    const Fault fault = begin("makeTemporaryFolder", pattern);
    if (fault == Fault::Fail || fault == Fault::DiskFull) return nullptr;
    char* made = SystemCalls::makeTemporaryFolder(pattern);
    end();
    return made;
}

int ScriptedSystemCalls::removeTree(const char* path) {
    return failOrMake("removeTree", path, [&] { return SystemCalls::removeTree(path); });
}

long ScriptedSystemCalls::pathconf(const char* path, int name) {
    return failOrMake("pathconf", path, [&] { return SystemCalls::pathconf(path, name); });
}

int ScriptedSystemCalls::copyExtendedAttributes(int from, int to) {
    return failOrMake("copyExtendedAttributes", fileOf(to), [&] { return SystemCalls::copyExtendedAttributes(from, to); });
}

int ScriptedSystemCalls::flock(int fd, int operation) {
    return failOrMake("flock", fileOf(fd), [&] { return SystemCalls::flock(fd, operation); });
}

pid_t ScriptedSystemCalls::fork() {
    const Fault fault = begin("fork", "");
    if (fault == Fault::Fail || fault == Fault::DiskFull) return -1;
    if (const auto refused = refused_.find("fork"); refused != refused_.end()) {
        end();
        errno = refused->second;
        return -1;
    }
    const pid_t pid = SystemCalls::fork();
    // The child holds a copy of the log with the same length, so calling end() there would kill it
    // too when a stop after the fork is planned. A failed fork gives -1 and does reach end().
    if (pid != 0) end();
    return pid;
}

pid_t ScriptedSystemCalls::waitpid(pid_t child, int* status, int options) {
    return failOrMake("waitpid", "", [&] { return SystemCalls::waitpid(child, status, options); });
}

int ScriptedSystemCalls::pipe(int ends[2]) {
    return failOrMake("pipe", "", [&] { return SystemCalls::pipe(ends); });
}

int ScriptedSystemCalls::kill(pid_t process, int signalNumber) {
    return failOrMake("kill", "", [&] { return SystemCalls::kill(process, signalNumber); });
}

int ScriptedSystemCalls::poll(pollfd* fds, nfds_t count, int timeout) {
    // With a count of 0 there is no first entry to name, so fds must not be read.
    return failOrMake("poll", count > 0 ? fileOf(fds[0].fd) : "", [&] {
        nfds_t input = count;
        for (nfds_t i = 0; i < count; ++i) {
            if (fds[i].fd == STDIN_FILENO) input = i;
        }
        // input still equals count when standard input is not among the descriptors; the real poll
        // then waits as asked.
        if (input == count) return SystemCalls::poll(fds, count, timeout);
        // A negative descriptor is passed over: the others are only looked at.
        fds[input].fd = -1;
        // The timeout is 0 because standard input already counts as ready, so there is nothing to
        // wait for.
        const int ready = SystemCalls::poll(fds, count, 0);
        // Put back before any return, so the caller finds its array as it gave it, even after an
        // error.
        fds[input].fd = STDIN_FILENO;
        if (ready < 0) return ready;
        fds[input].revents = POLLIN;
        // One more for standard input: with two other descriptors of which one is ready, the
        // result is 2.
        return ready + 1;
    });
}

int ScriptedSystemCalls::nonBlockingPipe(int ends[2]) {
    return failOrMake("nonBlockingPipe", "", [&] { return SystemCalls::nonBlockingPipe(ends); });
}

int ScriptedSystemCalls::socket(int domain, int type, int protocol) {
    return failOrMake("socket", "", [&] { return SystemCalls::socket(domain, type, protocol); });
}

namespace {

// Only a Unix socket address carries a path; any other family is logged with an empty name.
std::string socketPath(const sockaddr* address) {
    return address->sa_family == AF_UNIX ? reinterpret_cast<const sockaddr_un*>(address)->sun_path : "";
}

}  // namespace

int ScriptedSystemCalls::bind(int fd, const sockaddr* address, socklen_t length) {
    return failOrMake("bind", socketPath(address), [&] { return SystemCalls::bind(fd, address, length); });
}

int ScriptedSystemCalls::listen(int fd, int backlog) {
    return failOrMake("listen", "", [&] { return SystemCalls::listen(fd, backlog); });
}

int ScriptedSystemCalls::connect(int fd, const sockaddr* address, socklen_t length) {
    return failOrMake("connect", socketPath(address), [&] { return SystemCalls::connect(fd, address, length); });
}

ssize_t ScriptedSystemCalls::readlink(const char* path, char* target, size_t size) {
    return failOrMake("readlink", path, [&] { return SystemCalls::readlink(path, target, size); });
}

int ScriptedSystemCalls::listFolder(const char* path, std::vector<std::string>& names) {
    return failOrMake("listFolder", path, [&] { return SystemCalls::listFolder(path, names); });
}

}  // namespace kedro::testing

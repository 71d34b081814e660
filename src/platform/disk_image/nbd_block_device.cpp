#include "platform/disk_image/nbd_block_device.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/disk_image/nbd_library.h"

namespace kedro {

namespace {

// The most one request asks for: qemu-nbd refuses more than 32 MiB.
constexpr std::size_t kLargestRequest = 4 << 20;

// What qemu-nbd inherits from the connect that forks it: standard error on the null device,
// so that its own words are never shown, and the breaks blocked, so that a Ctrl-C to the
// whole process group cannot cut it off mid-write. Both are put back when the connect ends.
class ChildSurroundings {
public:
    ChildSurroundings() {
        sigset_t breaks;
        sigemptyset(&breaks);
        sigaddset(&breaks, SIGINT);
        sigaddset(&breaks, SIGTERM);
        sigaddset(&breaks, SIGHUP);
        sigprocmask(SIG_BLOCK, &breaks, &savedMask_);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        savedErrors_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (savedErrors_ >= 0) ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
    ~ChildSurroundings() {
        if (savedErrors_ >= 0) {
            ::dup2(savedErrors_, STDERR_FILENO);
            ::close(savedErrors_);
        }
        sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
    }
    ChildSurroundings(const ChildSurroundings&) = delete;
    ChildSurroundings& operator=(const ChildSurroundings&) = delete;

private:
    sigset_t savedMask_{};
    int savedErrors_ = -1;
};

int nbdErrno() {
    const int number = nbd().lastErrno();
    return number != 0 ? number : EIO;
}

}  // namespace

std::string qemuImageOptions(const std::string& imagePath, const std::string& driver) {
    std::string escaped;
    for (const char c : imagePath) {
        escaped += c;
        if (c == ',') escaped += ',';
    }
    return "driver=" + driver + ",file.driver=file,file.filename=" + escaped + ",file.locking=off";
}

std::string programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = folders.find(':', start);
        const std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (end == std::string::npos) return {};
        start = end + 1;
    }
}

std::unique_ptr<NbdBlockDevice> NbdBlockDevice::open(const std::string& server, const std::string& imagePath,
                                                     const std::string& driver, bool readOnly, int& errorNumber) {
    nbd_handle* handle = nbd().create();
    if (!handle) {
        errorNumber = nbdErrno();
        return nullptr;
    }
    std::vector<std::string> words{server, "--image-opts", "--cache=writeback"};
    if (readOnly) words.push_back("--read-only");
    words.push_back(qemuImageOptions(imagePath, driver));
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int connected = 0;
    {
        const ChildSurroundings quiet;
        connected = nbd().connectActivated(handle, argv.data());
    }
    const std::int64_t size = connected == 0 ? nbd().size(handle) : -1;
    if (size < 0) {
        // qemu-nbd that could not open the image ends, and the connection with it: its own
        // words are not shown, and libnbd's would only tell of the socket.
        errorNumber = EIO;
        nbd().close(handle);
        return nullptr;
    }
    const auto whole = static_cast<std::uint64_t>(size) / kSectorSize * kSectorSize;
    return std::unique_ptr<NbdBlockDevice>(new NbdBlockDevice(handle, whole));
}

NbdBlockDevice::~NbdBlockDevice() {
    // qemu-nbd ends when its one connection does; closing waits for it.
    nbd().shutdown(handle_, 0);
    nbd().close(handle_);
}

bool NbdBlockDevice::inRange(std::uint64_t offset, std::size_t count) const {
    return offset % kSectorSize == 0 && count % kSectorSize == 0 && offset <= size_ && count <= size_ - offset;
}

int NbdBlockDevice::fail() {
    lastError_ = nbdErrno();
    return -1;
}

int NbdBlockDevice::read(std::uint64_t offset, void* buffer, std::size_t count) {
    if (!inRange(offset, count)) {
        lastError_ = EINVAL;
        return -1;
    }
    auto* bytes = static_cast<char*>(buffer);
    for (std::size_t done = 0; done < count;) {
        const std::size_t part = std::min(count - done, kLargestRequest);
        if (nbd().pread(handle_, bytes + done, part, offset + done, 0) != 0) return fail();
        done += part;
    }
    return 0;
}

int NbdBlockDevice::write(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (!inRange(offset, count)) {
        lastError_ = EINVAL;
        return -1;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    for (std::size_t done = 0; done < count;) {
        const std::size_t part = std::min(count - done, kLargestRequest);
        if (nbd().pwrite(handle_, bytes + done, part, offset + done, 0) != 0) return fail();
        done += part;
    }
    return 0;
}

int NbdBlockDevice::flush() { return nbd().flush(handle_, 0) == 0 ? 0 : fail(); }

}  // namespace kedro

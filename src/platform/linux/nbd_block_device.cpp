#include "platform/linux/nbd_block_device.h"

#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/helper_process.h"
#include "platform/linux/nbd_library.h"

namespace kedro {

namespace {

// The most one request asks for: qemu-nbd refuses more than 32 MiB.
constexpr std::size_t kLargestRequest = 4 << 20;

int nbdErrno() {
    const int number = nbd().lastErrno();
    return number != 0 ? number : EIO;
}

// A listening socket and a connection to it already made, for qemu-nbd to accept. The
// socket's name is made in a folder of this user's alone in TMPDIR (else /tmp), and the
// folder removed as soon as the connection stands: only a run killed in that instant leaves
// one, empty but for the socket, and no run removes a folder it did not make.
struct ServerSocket {
    int listening = -1;
    int connection = -1;

    int make(SystemCalls& calls) {
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/kedro-nbd-XXXXXX";
        if (calls.makeTemporaryFolder(folder.data()) == nullptr) return errno;
        const int error = bindAndConnect(calls, folder + "/nbd");
        calls.removeTree(folder.c_str());
        return error;
    }
    void close(SystemCalls& calls) {
        if (listening >= 0) calls.close(listening);
        if (connection >= 0) calls.close(connection);
        listening = connection = -1;
    }

private:
    int bindAndConnect(SystemCalls& calls, const std::string& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof(address.sun_path)) return ENAMETOOLONG;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const auto* named = reinterpret_cast<const sockaddr*>(&address);
        listening = calls.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listening < 0 || calls.bind(listening, named, sizeof address) != 0 || calls.listen(listening, 1) != 0) return errno;
        // A connection waits in the backlog until qemu-nbd accepts it.
        connection = calls.socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connection < 0 || calls.connect(connection, named, sizeof address) != 0) return errno;
        return 0;
    }
};

// qemu-nbd ended at once, as one that cannot open its image does, or is ended: the image
// was not written. Should the kill fail, the wait still ends: the connection is closed, and
// a qemu-nbd without --persistent ends with its one connection.
void endServer(SystemCalls& calls, pid_t server) {
    calls.kill(server, SIGKILL);
    int status = 0;
    waitForHelper(calls, server, status);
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

int NbdBlockDevice::open(SystemCalls& calls, const std::string& server, const std::string& imagePath,
                         const std::string& driver, bool readOnly, std::unique_ptr<NbdBlockDevice>& device) {
    nbd_handle* handle = nbd().create();
    if (!handle) return nbdErrno();
    ServerSocket socket;
    if (const int error = socket.make(calls); error != 0) {
        socket.close(calls);
        nbd().close(handle);
        return error;
    }
    HelperLaunch launch;
    launch.program = server;
    launch.arguments = {server, "--image-opts", "--cache=writeback"};
    if (readOnly) launch.arguments.push_back("--read-only");
    launch.arguments.push_back(qemuImageOptions(imagePath, driver));
    launch.listening = socket.listening;
    pid_t child = -1;
    const int started = startHelper(calls, launch, child);
    // Only qemu-nbd holds the listening socket now: should it end, the connection ends too.
    calls.close(socket.listening);
    socket.listening = -1;
    if (started != 0) {
        socket.close(calls);
        nbd().close(handle);
        return started;
    }
    // libnbd owns the connection from here on, and closes it with the handle.
    const int connected = nbd().connectSocket(handle, socket.connection);
    const std::int64_t size = connected == 0 ? nbd().size(handle) : -1;
    if (size < 0) {
        // qemu-nbd that could not open the image ends, and the connection with it: its own
        // words are not shown, and libnbd's would only tell of the socket.
        nbd().close(handle);
        endServer(calls, child);
        return EIO;
    }
    const auto whole = static_cast<std::uint64_t>(size) / kSectorSize * kSectorSize;
    device.reset(new NbdBlockDevice(calls, handle, child, whole));
    return 0;
}

NbdBlockDevice::~NbdBlockDevice() {
    // qemu-nbd ends when its one connection does, once what it holds is in the image.
    nbd().shutdown(handle_, 0);
    nbd().close(handle_);
    int status = 0;
    waitForHelper(calls_, server_, status);
}

bool NbdBlockDevice::inRange(std::uint64_t offset, std::size_t count) const {
    return offset % kSectorSize == 0 && count % kSectorSize == 0 && offset <= size_ && count <= size_ - offset;
}

int NbdBlockDevice::fail() {
    const int error = nbdErrno();
    return error != 0 ? error : EIO;
}

int NbdBlockDevice::read(std::uint64_t offset, void* buffer, std::size_t count) {
    if (!inRange(offset, count)) return EINVAL;
    auto* bytes = static_cast<char*>(buffer);
    for (std::size_t done = 0; done < count;) {
        const std::size_t part = std::min(count - done, kLargestRequest);
        if (nbd().pread(handle_, bytes + done, part, offset + done, 0) != 0) return fail();
        done += part;
    }
    return 0;
}

int NbdBlockDevice::write(std::uint64_t offset, const void* buffer, std::size_t count) {
    if (!inRange(offset, count)) return EINVAL;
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

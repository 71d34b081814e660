#include "platform/linux/qemu_tools.h"

#include <cerrno>

#include "platform/linux/loaded_library.h"
#include "platform/linux/helper_process.h"
#include "platform/linux/nbd_block_device.h"
#include "platform/linux/nbd_library.h"

namespace kedro {

namespace {

// What a helper wrote to its standard output and errors, and its wait status: 0, or errno's
// number where it could not be started or read. Of a long output only the end is kept,
// where qemu-img writes its JSON.
int runCaptured(SystemCalls& calls, const std::vector<std::string>& arguments, std::string& output, int& status) {
    constexpr std::size_t kKept = 1 << 20;
    int ends[2];
    if (calls.pipe(ends) != 0) return errno;
    HelperLaunch launch;
    launch.program = arguments[0];
    launch.arguments = arguments;
    launch.output = ends[1];
    pid_t child = -1;
    const int started = startHelper(calls, launch, child);
    calls.close(ends[1]);
    int error = started;
    output.clear();
    char buffer[4096];
    while (started == 0) {
        const ssize_t n = calls.read(ends[0], buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
        if (output.size() > 2 * kKept) output.erase(0, output.size() - kKept);
    }
    calls.close(ends[0]);
    if (started != 0) return started;
    const int waited = waitForHelper(calls, child, status);
    return error != 0 ? error : waited;
}

// The number after `"key": ` in a JSON object's text; 0 when it has none.
long long jsonNumber(const std::string& json, const std::string& key) {
    const std::string start = "\"" + key + "\": ";
    const std::size_t at = json.find(start);
    if (at == std::string::npos) return 0;
    long long number = 0;
    for (std::size_t i = at + start.size(); i < json.size() && json[i] >= '0' && json[i] <= '9'; ++i) {
        number = number * 10 + (json[i] - '0');
    }
    return number;
}

}  // namespace

std::unique_ptr<QemuFormats> systemQemuFormats(SystemCalls& calls) { return std::make_unique<QemuTools>(calls); }

std::string jsonString(const std::string& json, const std::string& key) {
    const std::string start = "\"" + key + "\": \"";
    const std::size_t at = json.find(start);
    if (at == std::string::npos) return {};
    std::string value;
    for (std::size_t i = at + start.size(); i < json.size() && json[i] != '"'; ++i) {
        // A backslash takes the next character as it is: \" and \\ (a path holds no others).
        if (json[i] == '\\' && i + 1 < json.size()) ++i;
        value += json[i];
    }
    return value;
}

QemuCheck checkVerdict(const CheckFindings& found) {
    QemuCheck verdict;
    switch (found.status) {
        case 0:   // nothing found
        case 3:   // leaked clusters only: space lost, no data
        case 63:  // no check for this format
            return verdict;
        case 2:
            verdict.finding = QemuCheck::Finding::Errors;
            verdict.errors = jsonNumber(found.output, "corruptions") + jsonNumber(found.output, "check-errors");
            break;
        default:
            // It could not open the image, or not finish: the backing file is missing, or the
            // container itself is broken.
            if (found.infoOpened && !found.backingFile.empty() && !found.backingReadable) {
                verdict.finding = QemuCheck::Finding::BackingFileMissing;
                verdict.missingBackingFile = found.backingFile;
                return verdict;
            }
            verdict.finding = found.infoOpened ? QemuCheck::Finding::CheckUnfinished : QemuCheck::Finding::NotOpened;
            break;
    }
    verdict.damaged = true;
    return verdict;
}

std::string QemuTools::missingProgram(bool checking) const {
    // Only a search that found none tells a program missing: a look that failed otherwise is
    // told by the open or the check, which search again.
    std::string path;
    if (programOnPath(calls_, "qemu-nbd", path) == ENOENT) return "qemu-nbd";
    if (checking && programOnPath(calls_, "qemu-img", path) == ENOENT) return "qemu-img";
    return {};
}

int QemuTools::open(const std::string& imagePath, const std::string& driver, bool readOnly,
                    std::unique_ptr<BlockDevice>& device) {
    std::string server;
    if (const int error = programOnPath(calls_, "qemu-nbd", server); error != 0) return error;
    // Loaded only now: raw images never load it.
    if (!nbdLoad().loaded()) return ELIBACC;
    std::unique_ptr<NbdBlockDevice> served;
    const int error = NbdBlockDevice::open(calls_, server, imagePath, driver, readOnly, served);
    device = std::move(served);
    return error;
}

int QemuTools::check(const std::string& imagePath, const std::string& driver, QemuCheck& result) {
    std::string tool;
    if (const int error = programOnPath(calls_, "qemu-img", tool); error != 0) return error;
    const std::string options = qemuImageOptions(imagePath, driver);
    CheckFindings found;
    if (const int error = runCaptured(calls_, {tool, "check", "--image-opts", "--output=json", options}, found.output,
                                      found.status);
        error != 0) {
        return error;
    }
    if (!WIFEXITED(found.status) || WEXITSTATUS(found.status) == 127) return EIO;
    found.status = WEXITSTATUS(found.status);
    if (found.status == 1) {
        // qemu-img info opens the image alone, without its backing file.
        std::string info;
        int infoStatus = 0;
        if (const int error = runCaptured(calls_, {tool, "info", "--image-opts", "--output=json", options}, info, infoStatus);
            error != 0) {
            return error;
        }
        found.infoOpened = WIFEXITED(infoStatus) && WEXITSTATUS(infoStatus) == 0;
        found.backingFile = jsonString(info, "backing-filename");
        // Its full name is the image's path with the folder the image names it in.
        const std::string backing = jsonString(info, "full-backing-filename");
        found.backingReadable = !backing.empty() && calls_.access(backing.c_str(), R_OK) == 0;
    }
    result = checkVerdict(found);
    return 0;
}

MissingLibrary QemuTools::missingLibrary() const { return {nbdLoad().soname(), nbdLoad().reason()}; }


}  // namespace kedro

/*
 * Reads and writes raw bytes of a file, runs command-line tools and converts between spellings of
 * a path in the volume. peek and poke open and close the file on each call, so they hold no
 * descriptor while a tool works on the same image. must goes through tool and turns a failing
 * status into an exception that carries the command and its output.
 */
#include "support/lived_in_tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "support/lived_in_volume.h"

namespace kedro::testing::lived_in {

Bytes peek(const std::string& path, std::uint64_t offset, std::size_t count) {
    Bytes bytes(count);
    const int fd = ::open(path.c_str(), O_RDONLY);
    // A short read counts as failure, so a range past the end of the file throws instead of
    // returning trailing zeros.
    if (fd < 0 || ::pread(fd, bytes.data(), count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count)) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot read " + path);
    }
    ::close(fd);
    return bytes;
}

void poke(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
    // Without O_CREAT or O_TRUNC the file must exist, and its other bytes stay.
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    ::close(fd);
}

ProcessResult tool(const std::vector<std::string>& command, const std::string& input) {
    ProcessOptions options;
    options.errorsInOutput = true;
    // A fixed locale and time zone keep the texts and dates that the judges compare independent of
    // the host.
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C",
                           "TZ=UTC"};
    return runProcess("/usr/bin/env", command, std::filesystem::temp_directory_path().string(), input, options);
}

std::string must(const std::vector<std::string>& command, const std::string& input) {
    const ProcessResult result = tool(command, input);
    if (result.status != 0) {
        std::string line;
        for (const std::string& word : command) line += word + " ";
        throw std::runtime_error(line + "failed: " + result.output);
    }
    return result.output;
}

std::string mtoolsImage(const LivedInVolume& v) { return v.image.path + "@@" + std::to_string(v.volume.offset()); }

std::string mtoolsPath(const std::string& inVolume) { return "::/" + inVolume; }

std::string dosPathOf(const std::string& inVolume) {
    std::string path = "C:\\" + inVolume;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string inVolume(const std::string& dosPath) {
    // Drops the three characters "C:\"; a shorter string makes substr throw.
    std::string path = dosPath.substr(3);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace kedro::testing::lived_in

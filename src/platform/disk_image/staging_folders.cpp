#include "platform/disk_image/staging_folders.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "platform/posix/system_calls.h"

namespace kedro {

namespace {

constexpr std::string_view kPrefix = "kedro-";

// The process id in a staging folder's name, 0 for any other name.
pid_t processOf(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return 0;
    name.remove_prefix(kPrefix.size());
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    const bool idThenDash = error == std::errc() && end != name.data() && *end == '-' && end + 1 != name.data() + name.size();
    if (!idThenDash || pid <= 0 || pid > INT_MAX) return 0;
    return static_cast<pid_t>(pid);
}

bool processIsGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// A folder itself, not a link to one, and this user's.
bool isOwnFolder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

}  // namespace

std::string temporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

std::string stagingFolderPattern(const std::string& folder) {
    return folder + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
}

void removeLeftStagingFolders(const std::string& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        const pid_t pid = processOf(entry->d_name);
        if (pid == 0 || !processIsGone(pid)) continue;
        const std::string path = folder + "/" + entry->d_name;
        // What cannot be removed stays for the next run to try again.
        if (isOwnFolder(path)) removeTree(path.c_str());
    }
    ::closedir(listing);
}

}  // namespace kedro

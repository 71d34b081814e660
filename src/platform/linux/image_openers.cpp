#include "platform/linux/image_openers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace kedro {

namespace {

enum class Lease { Granted, Refused, Unknown };

// A write lease on the image, given back at once: granted only where no other open file
// description of it exists. A program that opens the image in between breaks it with a
// SIGIO to this process, whose default would end it: the signal is held and taken back.
Lease leaseOn(SystemCalls& calls, int fd) {
    sigset_t leaseBreak, saved;
    sigemptyset(&leaseBreak);
    sigaddset(&leaseBreak, SIGIO);
    sigprocmask(SIG_BLOCK, &leaseBreak, &saved);
    Lease lease = Lease::Granted;
    if (calls.fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        calls.fcntl(fd, F_SETLEASE, F_UNLCK);
    } else {
        lease = errno == EAGAIN || errno == EBUSY ? Lease::Refused : Lease::Unknown;
    }
    const timespec now{};
    while (sigtimedwait(&leaseBreak, nullptr, &now) == SIGIO) {
    }
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    return lease;
}

bool isNumber(const std::string& name) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// The name of the program that process `pid` runs, from its executable's path; empty where
// it cannot be read.
std::string programOf(SystemCalls& calls, const std::string& pid) {
    char target[4096];
    const ssize_t n = calls.readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
    if (n <= 0) return {};
    std::string path(target, static_cast<std::size_t>(n));
    const std::string gone = " (deleted)";
    if (path.size() > gone.size() && path.compare(path.size() - gone.size(), gone.size(), gone) == 0) {
        path.resize(path.size() - gone.size());
    }
    return path.substr(path.rfind('/') + 1);
}

// Whether process `pid` has a descriptor of the file `image` names.
bool holds(SystemCalls& calls, const std::string& pid, const struct stat& image) {
    const std::string folder = "/proc/" + pid + "/fd";
    std::vector<std::string> fds;
    if (calls.listFolder(folder.c_str(), fds) != 0) return false;
    for (const std::string& fd : fds) {
        struct stat info {};
        // The link followed to the open file itself, even one whose name is gone.
        if (calls.stat((folder + "/" + fd).c_str(), &info) == 0 && info.st_dev == image.st_dev && info.st_ino == image.st_ino) {
            return true;
        }
    }
    return false;
}

}  // namespace

int otherOpenersOf(SystemCalls& calls, int imageFd, OtherOpener& who, pid_t ownHelper) {
    struct stat image {};
    if (calls.fstat(imageFd, &image) != 0) return errno;
    const Lease lease = leaseOn(calls, imageFd);
    if (lease == Lease::Granted) return 0;
    std::vector<std::string> processes;
    bool ownSeen = false;
    if (calls.listFolder("/proc", processes) == 0) {
        const std::string self = std::to_string(::getpid());
        const std::string helper = ownHelper > 0 ? std::to_string(ownHelper) : std::string();
        for (const std::string& pid : processes) {
            if (!isNumber(pid) || !holds(calls, pid, image)) continue;
            if (pid == self || pid == helper) {
                ownSeen = true;
                continue;
            }
            who.program = programOf(calls, pid);
            who.process = std::stoi(pid);
            return EBUSY;
        }
    }
    // Refused, and no other holder in sight: one that this process cannot look into (another
    // user's, another namespace's), unless its own descriptors were the reason.
    if (lease == Lease::Refused && !ownSeen) {
        who = {};
        return EBUSY;
    }
    return 0;
}

}  // namespace kedro

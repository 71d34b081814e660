// measure [--watch FOLDER] PROGRAM [ARGS...]: runs the program with standard input and output
// on /dev/null and prints "SECONDS PEAK_RSS_KIB" of it: the wall time from fork to the end of
// the wait, and the child's ru_maxrss from wait4 (the largest of the child and the children it
// waited for). With --watch, a third figure: the largest disk usage seen of what FOLDER holds
// (allocated blocks, st_blocks * 512, as du counts them), sampled every millisecond by a thread
// of its own, so that the wait, and with it the time, is not held up by the sampling. A small
// process of its own, linked without the shared C++ runtime: the kernel counts the forked
// copy's resident pages into the child's peak, so this process's own size (about 1 MiB) is the
// smallest peak it can report.
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

double now() {
    timespec at {};
    clock_gettime(CLOCK_MONOTONIC, &at);
    return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
}

long long walked = 0;  // nftw's callback has no argument of its own

int countBlocks(const char*, const struct stat* info, int kind, FTW* at) {
    // A file removed while the walk runs has no stat; the folder watched is not counted.
    if (kind != FTW_NS && at->level > 0) walked += static_cast<long long>(info->st_blocks) * 512;
    return 0;
}

long long usage(const char* folder) {
    walked = 0;
    nftw(folder, countBlocks, 16, FTW_PHYS);
    return walked;
}

void watch(const char* folder, const std::atomic<bool>& done, long long& peak) {
    const timespec pause {0, 1000000};
    while (!done.load()) {
        const long long seen = usage(folder);
        if (seen > peak) peak = seen;
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool watching = argc >= 3 && std::strcmp(argv[1], "--watch") == 0;
    const int first = watching ? 3 : 1;
    if (argc <= first) {
        std::fprintf(stderr, "usage: measure [--watch FOLDER] PROGRAM [ARGS...]\n");
        return 2;
    }
    const double start = now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        execvp(argv[first], argv + first);
        _exit(127);
    }
    std::atomic<bool> done {false};
    long long peak = 0;
    std::thread watcher;
    if (watching) watcher = std::thread(watch, argv[2], std::cref(done), std::ref(peak));
    int status = 0;
    struct rusage used {};
    wait4(pid, &status, 0, &used);
    const double seconds = now() - start;
    done.store(true);
    if (watching) {
        watcher.join();
        std::printf("%.6f %ld %lld\n", seconds, used.ru_maxrss, peak);
    } else {
        std::printf("%.6f %ld\n", seconds, used.ru_maxrss);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

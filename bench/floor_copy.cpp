// floor LOADER SERVER OS_OFFSET: the floor of an exchange's input and output, for the
// benchmark. In the current folder it makes SERVER$$.SWP from the whole loader and the
// server file from OS_OFFSET on with in-kernel copies (copy_file_range), flushes it, keeps
// the server as SERVER.OLD and gives the new file the server's name: the same bytes moved
// and the same two renames as an exchange, with no checks, no records and no link walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool copyRange(int from, off_t at, int to) {
    struct stat info {};
    if (fstat(from, &info) != 0) return false;
    off_t in = at;
    while (in < info.st_size) {
        const ssize_t n = copy_file_range(from, &in, to, nullptr, static_cast<size_t>(info.st_size - in), 0);
        if (n <= 0) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: floor LOADER SERVER OS_OFFSET\n");
        return 2;
    }
    const std::string server = argv[2];
    const int loader = open(argv[1], O_RDONLY);
    const int old = open(argv[2], O_RDONLY);
    const int target = open("SERVER$$.SWP", O_RDWR | O_CREAT | O_EXCL, 0644);
    if (loader < 0 || old < 0 || target < 0) return 1;
    if (!copyRange(loader, 0, target) || !copyRange(old, std::strtoll(argv[3], nullptr, 10), target)) return 1;
    if (fsync(target) != 0) return 1;
    close(target);
    close(old);
    close(loader);
    const std::string backup = server.substr(0, server.rfind('.')) + ".OLD";
    if (rename(server.c_str(), backup.c_str()) != 0 || rename("SERVER$$.SWP", server.c_str()) != 0) return 1;
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    return folder >= 0 && fsync(folder) == 0 ? 0 : 1;
}

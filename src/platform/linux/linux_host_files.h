// The host's files for the disk-image room on Linux: every call goes through
// SystemCalls, so that a test can fail any one of them.
#pragma once

#include "platform/disk_image/host_file.h"
#include "platform/linux/system_calls.h"

namespace kedro {

// One open file; closing it lets go of the image's locks (they belong to its open file
// description).
class LinuxHostFile final : public HostFile {
public:
    LinuxHostFile(SystemCalls& calls, int fd) : calls_(calls), fd_(fd) {}
    ~LinuxHostFile() override;
    LinuxHostFile(const LinuxHostFile&) = delete;
    LinuxHostFile& operator=(const LinuxHostFile&) = delete;

    int readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) override;
    int writeAt(std::uint64_t offset, const void* buffer, std::size_t count) override;
    int flush() override;
    int length(std::uint64_t& bytes) override;
    // EINVAL for a length past the file's end: this never makes a file longer.
    int cutTo(std::uint64_t bytes) override;

    // For what needs the image's descriptor (the test of other open files).
    int descriptor() const { return fd_; }

private:
    SystemCalls& calls_;
    int fd_;
};

class LinuxHostFiles final : public HostFiles {
public:
    explicit LinuxHostFiles(SystemCalls& calls = realSystemCalls()) : calls_(calls) {}

    // An exchange: read-write under a whole-file write lock. An inspection: read-only under
    // read locks on every byte but QEMU's write byte, which no writer may hold. EBUSY where
    // a lock is refused (or a lease holder would have to be waited for); EISDIR for a
    // folder, EINVAL for anything else that is not a regular file.
    int openImage(const std::string& path, ImageOpening how, std::unique_ptr<HostFile>& file) override;
    int openExisting(const std::string& path, std::unique_ptr<HostFile>& file) override;
    int createNew(const std::string& path, std::unique_ptr<HostFile>& file) override;  // mode 0600
    int rename(const std::string& from, const std::string& to) override;
    int remove(const std::string& path) override;
    int flushFolderOf(const std::string& path) override;
    int entryAt(const std::string& path, HostEntry& entry) override;  // Missing is no failure
    int resolve(const std::string& path, std::string& resolved) override;
    int mayWrite(const std::string& path) override;
    // EBADF for a file these did not open.
    int namesOf(HostFile& file, std::uint32_t& names) override;
    int openElsewhere(HostFile& image, OtherOpener& who) override;

private:
    // The file `fd`, when it is a regular one: 0, or why not (it is closed then).
    int keepRegular(int fd, std::unique_ptr<HostFile>& file);
    int lockImage(int fd, ImageOpening how);

    SystemCalls& calls_;
};

}  // namespace kedro

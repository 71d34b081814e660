// The host's files for the disk-image room on Windows, through the wide-character Win32
// API. Windows locks by sharing: an exchange opens the image sharing nothing, an
// inspection shares it with readers alone.
#pragma once

#include "platform/disk_image/host_file.h"

namespace kedro {

// One open file; closing it ends what it refuses to share.
class Win32HostFile final : public HostFile {
public:
    explicit Win32HostFile(void* handle) : handle_(handle) {}
    ~Win32HostFile() override;
    Win32HostFile(const Win32HostFile&) = delete;
    Win32HostFile& operator=(const Win32HostFile&) = delete;

    int readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) override;
    int writeAt(std::uint64_t offset, const void* buffer, std::size_t count) override;
    int flush() override;
    int length(std::uint64_t& bytes) override;
    // EINVAL for a length past the file's end: this never makes a file longer.
    int cutTo(std::uint64_t bytes) override;

    void* handle() const { return handle_; }

private:
    void* handle_;
};

class Win32HostFiles final : public HostFiles {
public:
    // EBUSY where another program's open file refuses the sharing asked for (a sharing or
    // lock violation); EISDIR for a folder, EINVAL for what is not a file on a disk.
    int openImage(const std::string& path, ImageOpening how, std::unique_ptr<HostFile>& file) override;
    int openExisting(const std::string& path, std::unique_ptr<HostFile>& file) override;
    int createNew(const std::string& path, std::unique_ptr<HostFile>& file) override;
    int rename(const std::string& from, const std::string& to) override;
    int remove(const std::string& path) override;
    int flushFolderOf(const std::string& path) override;
    int entryAt(const std::string& path, HostEntry& entry) override;  // Missing is no failure
    int resolve(const std::string& path, std::string& resolved) override;
    int mayWrite(const std::string& path) override;
    // EBADF for a file these did not open.
    int namesOf(HostFile& file, std::uint32_t& names) override;
    int openElsewhere(HostFile& image, OtherOpener& who) override;
};

}  // namespace kedro

// A host file over a POSIX file descriptor, for tests of the disk-image room's formats.
#pragma once

#include <string>

#include "platform/disk_image/host_file.h"

namespace kedro::testing {

class FdHostFile final : public HostFile {
public:
    // `path` opened for reading and writing; the test fails where it cannot be.
    explicit FdHostFile(const std::string& path);
    ~FdHostFile() override;
    FdHostFile(const FdHostFile&) = delete;
    FdHostFile& operator=(const FdHostFile&) = delete;

    int readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) override;
    int writeAt(std::uint64_t offset, const void* buffer, std::size_t count) override;
    int flush() override;
    int length(std::uint64_t& bytes) override;
    int cutTo(std::uint64_t bytes) override;

private:
    int fd_ = -1;
};

}  // namespace kedro::testing

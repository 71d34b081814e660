// The files and paths of Linux (renameat2, copy_file_range, OFD locks, flock, libattr).
#pragma once

#include <map>
#include <string>

#include "platform/platform.h"
#include "platform/linux/linux_file.h"
#include "platform/linux/system_calls.h"

namespace kedro {

class LinuxPlatform final : public Platform {
public:
    explicit LinuxPlatform(SystemCalls& calls = realSystemCalls());
    ~LinuxPlatform() override;

    Handle openRead(const std::string& path) override;
    Handle create(const std::string& path) override;
    std::int32_t length(Handle h) override;
    std::int32_t read(Handle h, void* buffer, std::int32_t count) override;
    std::int32_t write(Handle h, const void* buffer, std::int32_t count) override;
    std::int32_t seek(Handle h, std::uint32_t position) override;
    std::int32_t position(Handle h) override;
    std::int32_t copyRange(Handle from, Handle to, std::int32_t count) override;
    int writeOut(Handle h) override;
    int flush(Handle h) override;
    int close(Handle h) override;
    int rename(const std::string& oldPath, const std::string& newPath) override;
    int replace(const std::string& from, const std::string& to) override;
    int link(const std::string& existing, const std::string& newName) override;
    int remove(const std::string& path) override;
    PathKind kindOf(const std::string& path) override;
    FolderLock lockFolderOf(const std::string& path) override;
    FolderLock probeFolderLockOf(const std::string& path) override;
    int flushDirectoryOf(const std::string& path) override;
    int sameFile(Handle h, const std::string& path, bool& same) override;
    int copyPermissions(Handle from, Handle to) override;
    bool mayCreateIn(const std::string& path) override;
    std::string fileNamedBy(const std::string& path) override;
    bool nameFits(const std::string& path) override;
    bool mayReplace(const std::string& path) override;
    int nameCountOf(const std::string& path) override;
    bool mayRemove(const std::string& path) override;

    std::size_t longestPath() const override { return 4095; }  // PATH_MAX less its terminator
    int lastError() const override { return lastError_; }

private:
    int fail(int errorNumber);  // records the error, gives -1
    bool refuse(int errorNumber) {  // records the error, answers no
        fail(errorNumber);
        return false;
    }
    int keepOnlyRegularFile(int fd);  // 0, or the reason it was closed
    LinuxFile* find(Handle h);
    FolderLock lockFolder(const std::string& path, bool makesLockFile);
    FolderLock takeLockFile(const std::string& lockPath, bool makesLockFile);

    SystemCalls& calls_;
    std::map<Handle, LinuxFile> files_;
    int folderLock_ = -1;  // the locked folder, open until the platform ends
    int lockFile_ = -1;    // the locked SERVER$$.LCK, open until the platform ends
    std::string lockPath_;  // its name, removed by this run while it holds it; empty for a probe
    int lastError_ = 0;
};

}  // namespace kedro

// The files and paths of Windows, through the wide-character Win32 API.
#pragma once

#include <cerrno>

#include <map>
#include <string>

#include "platform/platform.h"

namespace kedro {

class Win32Platform final : public Platform {
public:
    Win32Platform() = default;
    ~Win32Platform() override;

    Handle openRead(const std::string& path) override;
    Handle create(const std::string& path) override;
    std::int32_t length(Handle h) override;
    std::int32_t read(Handle h, void* buffer, std::int32_t count) override;
    std::int32_t write(Handle h, const void* buffer, std::int32_t count) override;
    std::int32_t seek(Handle h, std::uint32_t position) override;
    std::int32_t position(Handle h) override;
    // Copies go by read and write here.
    std::int32_t copyRange(Handle, Handle, std::int32_t) override { return fail(ENOSYS); }
    int writeOut(Handle h) override;
    int flush(Handle h) override;
    int close(Handle h) override;
    int rename(const std::string& oldPath, const std::string& newPath) override;
    int replace(const std::string& from, const std::string& to) override;
    int link(const std::string& existing, const std::string& newName) override;
    int remove(const std::string& path) override;
    PathKind kindOf(const std::string& path) override;
    int nameCountOf(const std::string& path) override;
    FolderLock lockFolderOf(const std::string& path) override;
    int flushDirectoryOf(const std::string& path) override;
    int sameFile(Handle h, const std::string& path, bool& same) override;
    int copyPermissions(Handle from, Handle to) override;
    bool mayCreateIn(const std::string& path) override;
    bool nameFits(const std::string& path) override;
    int copyAttributes(const std::string& from, const std::string& to) override;
    std::string systemNameOf(const std::string& path) const override;

    // The file system ignores case: paths from the command line are held in upper case.
    std::string commandLinePath(const std::string& argument) const override;
    std::size_t longestPath() const override { return 259; }  // MAX_PATH less its terminator
    int lastError() const override { return lastError_; }

private:
    int failWithSystemError();  // records the system's last error, gives -1
    int fail(int errorNumber);
    bool refuse(int errorNumber) {  // records the error, answers no
        fail(errorNumber);
        return false;
    }
    void* find(Handle h) const;
    Handle remember(void* systemHandle);

    std::map<Handle, void*> handles_;
    void* folderLock_ = nullptr;  // the lock file, removed by the system when it is closed
    Handle nextHandle_ = 3;
    int lastError_ = 0;
};

// A UTF-8 text as UTF-16, and back, for the wide-character API.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace kedro

// The platform on Windows, through the wide-character Win32 API.
#pragma once

#include <map>
#include <string>

#include "platform/console_text.h"
#include "platform/platform.h"

namespace kedro {

// Standard output as the platform writes it: the system's by default, a test's own in tests.
class StandardOutput {
public:
    virtual ~StandardOutput() = default;
    virtual bool isConsole() = 0;
    // Each gives 0, or the error number of the write that failed.
    virtual int writeBytes(const char* data, std::size_t size) = 0;  // a file or a pipe
    virtual int writeConsole(const std::u16string& text) = 0;        // a console, in UTF-16
};

StandardOutput& systemStandardOutput();

class Win32Platform final : public Platform {
public:
    explicit Win32Platform(StandardOutput& output = systemStandardOutput());
    ~Win32Platform() override;

    Handle openRead(const std::string& path) override;
    Handle create(const std::string& path) override;
    std::int32_t length(Handle h) override;
    std::int32_t read(Handle h, void* buffer, std::int32_t count) override;
    std::int32_t write(Handle h, const void* buffer, std::int32_t count) override;
    std::int32_t seek(Handle h, std::uint32_t position) override;
    std::int32_t position(Handle h) override;
    int writeOut(Handle h) override;
    int flush(Handle h) override;
    int close(Handle h) override;
    int rename(const std::string& oldPath, const std::string& newPath) override;
    int replace(const std::string& from, const std::string& to) override;
    int link(const std::string& existing, const std::string& newName) override;
    int remove(const std::string& path) override;
    PathKind kindOf(const std::string& path) override;
    FolderLock lockFolderOf(const std::string& path) override;
    int flushDirectoryOf(const std::string& path) override;
    int isSameFile(Handle h, const std::string& path) override;
    int copyPermissions(Handle from, Handle to) override;
    int canCreateIn(const std::string& path) override;
    int nameFits(const std::string& path) override;
    int copyAttributes(const std::string& from, const std::string& to) override;
    std::string systemNameOf(const std::string& path) const override;

    // The file system ignores case: paths from the command line are held in upper case.
    std::string commandLinePath(const std::string& argument) const override;
    std::size_t longestPath() const override { return 259; }  // MAX_PATH less its terminator
    int lastError() const override { return lastError_; }

    void writeText(std::string_view text) override;
    void flushOutput() override;
    int outputError() const override { return outputError_; }
    void writeError(std::string_view text) override;

    void beginKeys() override;
    Key readKey() override;
    void endKeys() override;

private:
    int failWithSystemError();  // records the system's last error, gives -1
    int fail(int errorNumber);
    void* find(Handle h) const;
    Handle remember(void* systemHandle);

    std::map<Handle, void*> handles_;
    void* folderLock_ = nullptr;  // the lock file, removed by the system when it is closed
    Handle nextHandle_ = 3;
    int lastError_ = 0;
    StandardOutput& output_;
    bool outputIsConsole_ = false;
    ConsoleText consoleText_;
    std::string pendingOutput_;
    int outputError_ = 0;
    bool inputIsConsole_ = false;
    bool keysBegun_ = false;
    unsigned long savedInputMode_ = 0;
};

// A UTF-8 text as UTF-16, and back, for the wide-character API.
std::wstring widen(const std::string& text);
std::string narrow(const std::wstring& text);

}  // namespace kedro

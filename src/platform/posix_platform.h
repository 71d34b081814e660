// The platform on a POSIX system.
#pragma once

#include <map>
#include <string>

#include "platform/platform.h"
#include "platform/posix_file.h"

namespace kedro {

// Holds the state that the calls share: the open files, the last error, the waiting output and
// whether the terminal is set up for keys. Nothing here locks, so one object must not be used from
// several threads at once.
class PosixPlatform final : public Platform {
public:
    PosixPlatform();
    ~PosixPlatform() override;

    Handle openRead(const std::string& path) override;
    Handle create(const std::string& path) override;
    std::int32_t length(Handle h) override;
    std::int32_t read(Handle h, void* buffer, std::int32_t count) override;
    std::int32_t write(Handle h, const void* buffer, std::int32_t count) override;
    std::int32_t seek(Handle h, std::uint32_t position) override;
    std::int32_t position(Handle h) override;
    int flush(Handle h) override;
    void close(Handle h) override;
    int rename(const std::string& oldPath, const std::string& newPath) override;
    int remove(const std::string& path) override;
    int flushDirectoryOf(const std::string& path) override;
    int isSameFile(Handle h, const std::string& path) override;
    int copyPermissions(Handle from, Handle to) override;

    std::size_t longestPath() const override { return 4095; }  // PATH_MAX less its terminator
    int lastError() const override { return lastError_; }
    std::string errorText() const override { return errorTextFor(lastError_); }

    void writeText(std::string_view text) override;
    void flushOutput() override;

    void beginKeys() override;
    Key readKey() override;
    void endKeys() override;

private:
    int fail(int errorNumber);  // records the error, gives -1
    PosixFile* find(Handle h);

    // Keyed by the descriptor itself; an entry lives from a successful open to close().
    std::map<Handle, PosixFile> files_;
    // Also set by a write that succeeds with a short count.
    int lastError_ = 0;
    bool outputIsTerminal_ = false;
    // Text not yet written to standard output; flushOutput() empties it.
    std::string pendingOutput_;
    bool inputIsTerminal_ = false;
    // True only after beginTerminalKeys() reported success, so endKeys() undoes nothing that was
    // not done.
    bool keysBegun_ = false;
};

}  // namespace kedro

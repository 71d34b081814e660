#include "platform/windows/win32_host_files.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/windows/win32_errors.h"
#include "platform/windows/win32_platform.h"

namespace kedro {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// One read or write at most, well inside a DWORD.
constexpr std::size_t kLargestTransfer = std::size_t{1} << 30;

int lastError() { return errorNumberFor(GetLastError()); }

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return where;
}

// What stands at `name` when an open of it failed with `error`, told as POSIX tells it.
int openFailure(const std::wstring& name, DWORD error) {
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    return errorNumberFor(error);
}

// The open `handle` kept as a file when it is a file on a disk: 0, or why not (it is
// closed then).
int keepDiskFile(HANDLE handle, std::unique_ptr<HostFile>& file) {
    auto opened = std::make_unique<Win32HostFile>(handle);
    if (GetFileType(handle) != FILE_TYPE_DISK) return EINVAL;  // a device, a pipe, a console
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(handle, &information)) return lastError();
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ELOOP;
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EISDIR;
    file = std::move(opened);
    return 0;
}

}  // namespace

Win32HostFile::~Win32HostFile() { CloseHandle(handle_); }

int Win32HostFile::readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) {
    got = 0;
    char* bytes = static_cast<char*>(buffer);
    while (got < count) {
        OVERLAPPED where = at(offset + got);
        DWORD n = 0;
        const auto ask = static_cast<DWORD>(std::min(count - got, kLargestTransfer));
        if (!ReadFile(handle_, bytes + got, ask, &n, &where)) {
            if (GetLastError() == ERROR_HANDLE_EOF) break;
            return lastError();
        }
        if (n == 0) break;  // the file's end
        got += n;
    }
    return 0;
}

int Win32HostFile::writeAt(std::uint64_t offset, const void* buffer, std::size_t count) {
    const char* bytes = static_cast<const char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        OVERLAPPED where = at(offset + done);
        DWORD n = 0;
        const auto ask = static_cast<DWORD>(std::min(count - done, kLargestTransfer));
        if (!WriteFile(handle_, bytes + done, ask, &n, &where)) return lastError();
        if (n == 0) return ENOSPC;
        done += n;
    }
    return 0;
}

int Win32HostFile::flush() { return FlushFileBuffers(handle_) ? 0 : lastError(); }

int Win32HostFile::length(std::uint64_t& bytes) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_, &size)) return lastError();
    bytes = static_cast<std::uint64_t>(size.QuadPart);
    return 0;
}

int Win32HostFile::cutTo(std::uint64_t bytes) {
    std::uint64_t now = 0;
    if (const int error = length(now); error != 0) return error;
    if (bytes > now) return EINVAL;
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(bytes);
    return SetFileInformationByHandle(handle_, FileEndOfFileInfo, &end, sizeof end) ? 0 : lastError();
}

int Win32HostFiles::openImage(const std::string& path, ImageOpening how, std::unique_ptr<HostFile>& file) {
    const std::wstring name = widen(path);
    const bool exchange = how == ImageOpening::Exchange;
    // The sharing is the lock: an exchange shares with no other program, an inspection
    // with readers alone, so that a writer's open refuses it and it refuses a writer's.
    HANDLE handle = CreateFileW(name.c_str(), exchange ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                exchange ? 0 : FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return EBUSY;
        return openFailure(name, error);
    }
    return keepDiskFile(handle, file);
}

int Win32HostFiles::openExisting(const std::string& path, std::unique_ptr<HostFile>& file) {
    const std::wstring name = widen(path);
    // The link itself, never what it leads to, and a folder opened to be told as one.
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return openFailure(name, GetLastError());
    return keepDiskFile(handle, file);
}

int Win32HostFiles::createNew(const std::string& path, std::unique_ptr<HostFile>& file) {
    const std::wstring name = widen(path);
    // The new file takes its folder's rights, which the folder's owner gave.
    HANDLE handle = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Whatever stands there (a folder gives ERROR_ACCESS_DENIED) is a name that exists.
        if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES) return EEXIST;
        return errorNumberFor(error);
    }
    return keepDiskFile(handle, file);
}

int Win32HostFiles::rename(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING: a name that exists is never replaced.
    return MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_WRITE_THROUGH) ? 0 : lastError();
}

int Win32HostFiles::remove(const std::string& path) { return DeleteFileW(widen(path).c_str()) ? 0 : lastError(); }

int Win32HostFiles::flushFolderOf(const std::string&) {
    // NTFS journals its names: a rename or a new name is durable once it returns, and a
    // folder cannot be flushed as a file can.
    return 0;
}

int Win32HostFiles::entryAt(const std::string& path, HostEntry& entry) {
    entry = {};
    HANDLE handle = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : errorNumberFor(error);
    }
    entry.kind = HostEntry::Kind::Other;
    BY_HANDLE_FILE_INFORMATION information{};
    int error = 0;
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        // A device's name (NUL, CON) is something else.
    } else if (!GetFileInformationByHandle(handle, &information)) {
        error = lastError();
    } else {
        constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
        if ((information.dwFileAttributes & kNotAFile) == 0) entry.kind = HostEntry::Kind::RegularFile;
        entry.links = information.nNumberOfLinks;
    }
    CloseHandle(handle);
    if (error != 0) entry = {};
    return error;
}

int Win32HostFiles::resolve(const std::string& path, std::string& resolved) {
    // Opened with every link followed; the name the system then has for it.
    HANDLE handle = CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return lastError();
    std::wstring name(MAX_PATH, L'\0');
    DWORD size = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
    if (size >= name.size()) {
        name.resize(size);
        size = GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()), VOLUME_NAME_DOS);
    }
    const int error = size == 0 || size >= name.size() ? lastError() : 0;
    CloseHandle(handle);
    if (error != 0) return error;
    name.resize(size);
    // \\?\C:\... is C:\..., and \\?\UNC\server\share\... is \\server\share\...
    if (name.rfind(L"\\\\?\\UNC\\", 0) == 0) {
        name = L"\\\\" + name.substr(8);
    } else if (name.rfind(L"\\\\?\\", 0) == 0) {
        name = name.substr(4);
    }
    resolved = narrow(name);
    return 0;
}

// Windows has no access() that weighs the rights and the medium: the answer is an open for
// writing, which changes nothing. The system checks the rights before the sharing, so an
// open refused for its sharing alone (the image, held by this very run) had the right.
// In a folder the open is of a new hidden file that goes as it is closed.
int Win32HostFiles::mayWrite(const std::string& path) {
    const std::wstring name = widen(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return lastError();
    HANDLE handle = INVALID_HANDLE_VALUE;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        const std::wstring probe = name + L"\\kedro-may-write-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
        handle = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    } else {
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) return EACCES;
        handle = CreateFileW(name.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_SHARING_VIOLATION ? 0 : errorNumberFor(error);
    }
    CloseHandle(handle);
    return 0;
}

int Win32HostFiles::namesOf(HostFile& file, std::uint32_t& names) {
    auto* own = dynamic_cast<Win32HostFile*>(&file);
    if (own == nullptr) return EBADF;
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(own->handle(), &information)) return lastError();
    names = information.nNumberOfLinks;
    return 0;
}

int Win32HostFiles::openElsewhere(HostFile&, OtherOpener& who) {
    // An exchange shares the image with nobody, so every other open of it was refused or
    // refused this one; an inspection's sharing refuses every writer.
    who = {};
    return 0;
}

}  // namespace kedro

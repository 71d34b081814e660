#include "platform/windows/win32_platform.h"

#include <windows.h>

#include <cerrno>

#include "platform/windows/win32_errors.h"
#include "platform/paths.h"

namespace kedro {

namespace {

bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The attributes a new server file takes over from the old one.
constexpr DWORD kKeptAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

bool onlyPeriods(const std::string& name) { return !name.empty() && name.find_first_not_of('.') == std::string::npos; }

// Win32 normalises a path before it opens it: a folder's name loses one period at its end
// ("SRV." is SRV), and the last name loses all its trailing periods and spaces
// ("SERVER.OLD. " is SERVER.OLD). Names of periods alone stay, and so does a name that
// would be left empty.
std::string normalisedName(const std::string& name, bool last) {
    if (onlyPeriods(name)) return name;
    if (!last) return name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    const std::size_t end = name.find_last_not_of(". ");
    return end == std::string::npos ? name : name.substr(0, end + 1);
}

}  // namespace

std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
    return bytes;
}

Win32Platform::~Win32Platform() {
    if (folderLock_ != nullptr) CloseHandle(folderLock_);
}

int Win32Platform::fail(int errorNumber) {
    lastError_ = errorNumber;
    return -1;
}

int Win32Platform::failWithSystemError() { return fail(errorNumberFor(GetLastError())); }

void* Win32Platform::find(Handle h) const {
    const auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : it->second;
}

Handle Win32Platform::remember(void* systemHandle) {
    const Handle h = nextHandle_++;
    handles_[h] = systemHandle;
    return h;
}

Handle Win32Platform::openRead(const std::string& path) {
    const std::wstring name = widen(path);
    if (isDirectory(name)) return fail(EISDIR);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failWithSystemError();
    // Only files on disk: no device, pipe or console.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return fail(EINVAL);
    }
    return remember(file);
}

Handle Win32Platform::create(const std::string& path) {
    const std::wstring name = widen(path);
    // Always a new file: nothing of that name is emptied, and no reparse point is followed.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Tell what stands there, as an open of it would.
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return fail(ELOOP);
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(EISDIR);
        }
        return fail(errorNumberFor(error));
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        return fail(EINVAL);
    }
    return remember(file);
}

std::int32_t Win32Platform::length(Handle h) {
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return failWithSystemError();
    if (size.QuadPart > 0x7FFFFFFF) return fail(EFBIG);
    return static_cast<std::int32_t>(size.QuadPart);
}

std::int32_t Win32Platform::read(Handle h, void* buffer, std::int32_t count) {
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    char* data = static_cast<char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        DWORD got = 0;
        if (!ReadFile(file, data + done, static_cast<DWORD>(count - done), &got, nullptr)) return failWithSystemError();
        if (got == 0) break;
        done += static_cast<std::int32_t>(got);
    }
    return done;
}

std::int32_t Win32Platform::write(Handle h, const void* buffer, std::int32_t count) {
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    const char* data = static_cast<const char*>(buffer);
    std::int32_t done = 0;
    while (done < count) {
        DWORD put = 0;
        if (!WriteFile(file, data + done, static_cast<DWORD>(count - done), &put, nullptr)) {
            const int error = errorNumberFor(GetLastError());
            // A full disk is told by the short count, not as a failure.
            if (error == ENOSPC) {
                lastError_ = error;
                return done;
            }
            return fail(error);
        }
        if (put == 0) break;
        done += static_cast<std::int32_t>(put);
    }
    return done;
}

std::int32_t Win32Platform::seek(Handle h, std::uint32_t position) {
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    LARGE_INTEGER to{};
    to.QuadPart = position;
    if (!SetFilePointerEx(file, to, nullptr, FILE_BEGIN)) return failWithSystemError();
    return static_cast<std::int32_t>(position);
}

std::int32_t Win32Platform::position(Handle h) {
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    LARGE_INTEGER zero{};
    LARGE_INTEGER here{};
    if (!SetFilePointerEx(file, zero, &here, FILE_CURRENT)) return failWithSystemError();
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(here.QuadPart));
}

int Win32Platform::writeOut(Handle h) {
    // Every write goes to the system at once: nothing is held back here.
    return find(h) ? 0 : fail(EBADF);
}

int Win32Platform::flush(Handle h) {
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    if (!FlushFileBuffers(file)) return failWithSystemError();
    return 0;
}

int Win32Platform::close(Handle h) {
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    handles_.erase(h);
    return CloseHandle(file) ? 0 : failWithSystemError();
}

int Win32Platform::rename(const std::string& oldPath, const std::string& newPath) {
    // No replace-existing flag: a file of the new name stops the rename.
    if (!MoveFileExW(widen(oldPath).c_str(), widen(newPath).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return failWithSystemError();
    }
    return 0;
}

int Win32Platform::replace(const std::string& from, const std::string& to) {
    const std::wstring source = widen(from);
    const std::wstring target = widen(to);
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (MoveFileExW(source.c_str(), target.c_str(), flags)) return 0;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(target.c_str());
    const bool readOnlyFile = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                              (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (error != ERROR_ACCESS_DENIED || !readOnlyFile) return fail(errorNumberFor(error));
    // A read-only file is replaced as on other systems. It may live on under another name
    // (the backup): it is held open so that it gets its read-only bit back there.
    HANDLE old = CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (old == INVALID_HANDLE_VALUE) return fail(errorNumberFor(error));
    SetFileAttributesW(target.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    const bool moved = MoveFileExW(source.c_str(), target.c_str(), flags) != 0;
    const DWORD again = GetLastError();
    FILE_BASIC_INFO info{};  // times of 0 stay as they are
    info.FileAttributes = attributes;
    SetFileInformationByHandle(old, FileBasicInfo, &info, sizeof info);
    CloseHandle(old);
    return moved ? 0 : fail(errorNumberFor(again));
}

int Win32Platform::link(const std::string& existing, const std::string& newName) {
    if (!CreateHardLinkW(widen(newName).c_str(), widen(existing).c_str(), nullptr)) return failWithSystemError();
    return 0;
}

int Win32Platform::remove(const std::string& path) {
    const std::wstring name = widen(path);
    if (DeleteFileW(name.c_str())) return 0;
    const DWORD error = GetLastError();
    // A name goes whatever the file's read-only bit says, as on other systems.
    const DWORD attributes = GetFileAttributesW(name.c_str());
    const bool readOnlyFile = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                              (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    if (error != ERROR_ACCESS_DENIED || !readOnlyFile) return fail(errorNumberFor(error));
    if (SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) && DeleteFileW(name.c_str())) return 0;
    const DWORD again = GetLastError();
    SetFileAttributesW(name.c_str(), attributes);
    return fail(errorNumberFor(again));
}

PathKind Win32Platform::kindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return PathKind::Missing;
        failWithSystemError();
        return PathKind::Unknown;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return PathKind::SymbolicLink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return PathKind::Folder;
    return (attributes & FILE_ATTRIBUTE_DEVICE) != 0 ? PathKind::Other : PathKind::RegularFile;
}

int Win32Platform::nameCountOf(const std::string& path) {
    // The entry itself, a link or junction not followed; a folder opens too.
    HANDLE look = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (look == INVALID_HANDLE_VALUE) return failWithSystemError();
    BY_HANDLE_FILE_INFORMATION info{};
    const bool told = GetFileInformationByHandle(look, &info) != 0;
    const DWORD error = GetLastError();
    CloseHandle(look);
    if (!told) return fail(errorNumberFor(error));
    return info.nNumberOfLinks > 0x7fffffff ? 0x7fffffff : static_cast<int>(info.nNumberOfLinks);
}

FolderLock Win32Platform::lockFolderOf(const std::string& path) {
    // A lock file beside the server file, shared with no one and gone when closed. An empty
    // file with one name there is a stale lock, taken over; anything else is in the way and
    // stays: a folder, a link, a read-only file, a file with bytes or a second name.
    const PathParts parts = splitPath(path);
    const std::string lockPath = mergePath(parts.drive, parts.directory, "SERVER$$", ".LCK");
    const std::wstring name = widen(lockPath);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        constexpr DWORD kNotALock = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_READONLY;
        if ((attributes & kNotALock) != 0) return FolderLock::InTheWay;
        HANDLE look = CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (look != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info{};
            const bool told = GetFileInformationByHandle(look, &info) != 0;
            CloseHandle(look);
            if (told && (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0 || info.nNumberOfLinks != 1)) {
                return FolderLock::InTheWay;
            }
        }
    }
    HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return FolderLock::Busy;
        fail(errorNumberFor(error));
        return FolderLock::Unavailable;
    }
    folderLock_ = file;
    return FolderLock::Locked;
}

int Win32Platform::flushDirectoryOf(const std::string&) {
    // The renames were written through; a folder cannot be flushed on its own here.
    return 0;
}

int Win32Platform::sameFile(Handle h, const std::string& path, bool& same) {
    same = false;
    HANDLE file = find(h);
    if (!file) return fail(EBADF);
    HANDLE other = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (other == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
        return fail(errorNumberFor(error));
    }
    BY_HANDLE_FILE_INFORMATION a{};
    BY_HANDLE_FILE_INFORMATION b{};
    const bool known = GetFileInformationByHandle(file, &a) && GetFileInformationByHandle(other, &b);
    CloseHandle(other);
    if (!known) return failWithSystemError();
    same = a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
    return 0;
}

int Win32Platform::copyPermissions(Handle from, Handle to) {
    // Access rights come from the folder, as for the old file.
    return find(from) && find(to) ? 0 : fail(EBADF);
}

int Win32Platform::copyAttributes(const std::string& from, const std::string& to) {
    const std::wstring target = widen(to);
    const DWORD source = GetFileAttributesW(widen(from).c_str());
    const DWORD current = GetFileAttributesW(target.c_str());
    if (source == INVALID_FILE_ATTRIBUTES || current == INVALID_FILE_ATTRIBUTES) return failWithSystemError();
    DWORD wanted = (current & ~kKeptAttributes) | (source & kKeptAttributes);
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    if (wanted != current && !SetFileAttributesW(target.c_str(), wanted)) return failWithSystemError();
    return 0;
}

std::string Win32Platform::systemNameOf(const std::string& path) const {
    std::string result;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find_first_of("\\/", start);
        const bool last = end == std::string::npos;
        const std::string name = path.substr(start, last ? std::string::npos : end - start);
        result += name.empty() ? name : normalisedName(name, last);
        if (end == std::string::npos) return result;
        result += path[end];
        start = end + 1;
    }
}

bool Win32Platform::mayCreateIn(const std::string&) {
    // Rights here are the folder's access lists, which only a creation can truly test.
    return true;
}

bool Win32Platform::nameFits(const std::string& path) {
    // A path of MAX_PATH and names of 255 characters at most, as the file calls here take them.
    const std::string name = systemNameOf(path);
    return fitsNameLimits(name, longestPath(), kLongestName) || refuse(ENAMETOOLONG);
}

std::string Win32Platform::commandLinePath(const std::string& argument) const {
    std::string upper = argument;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

}  // namespace kedro

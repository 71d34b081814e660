/*
 * Folds many Win32 codes into fewer errno values through one stateless switch; a caller that must
 * tell grouped codes apart tests the raw code first.
 */
#include "platform/windows/win32_errors.h"

#include <windows.h>

#include <cerrno>

namespace kedro {

// Never gives 0, even for ERROR_SUCCESS, so callers can return it where 0 means success.
int errorNumberFor(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        // openImage, lockFolderOf and mayWrite catch a sharing violation before mapping, since
        // here it becomes plain EACCES.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        // Win32Platform::write turns ENOSPC into a short count instead of -1.
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_INVALID_NAME:
        case ERROR_INVALID_PARAMETER:
        case ERROR_DIRECTORY:
            return EINVAL;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_HANDLE:
            return EBADF;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        case ERROR_INVALID_FUNCTION:
        case ERROR_NOT_SUPPORTED:
            return ENOTSUP;
        case ERROR_TOO_MANY_LINKS:
            return EMLINK;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        // ERROR_HANDLE_EOF would land here as EIO, so Win32HostFile::readAt checks for it first.
        default:
            return EIO;
    }
}

}  // namespace kedro

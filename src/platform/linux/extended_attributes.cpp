#include <attr/error_context.h>
#include <attr/libattr.h>

#include <cerrno>
#include <cstdarg>

#include "platform/linux/system_calls.h"

namespace kedro {

namespace {

// libattr tells each attribute it could not copy through this context, with errno set.
struct CopyErrors {
    error_context context{};
    int firstError = 0;
};

void noteError(error_context* context, const char*, ...) {
    const int error = errno;
    // No attributes on this file system, or one that this user may not set: no failure.
    if (error == EPERM || error == ENOTSUP || error == ENOSYS) return;
    CopyErrors* errors = reinterpret_cast<CopyErrors*>(context);
    if (errors->firstError == 0) errors->firstError = error == 0 ? EIO : error;
}

// Every name that the system's list does not mark "skip": the ACLs, marked "permissions",
// are the new file's too.
int copiesName(const char* name, error_context* context) {
    return attr_copy_action(name, context) != ATTR_ACTION_SKIP ? 1 : 0;
}

}  // namespace

int copyExtendedAttributes(int from, int to) {
    CopyErrors errors;
    errors.context.error = noteError;
    attr_copy_fd(nullptr, from, nullptr, to, copiesName, &errors.context);
    if (errors.firstError == 0) return 0;
    errno = errors.firstError;
    return -1;
}

}  // namespace kedro

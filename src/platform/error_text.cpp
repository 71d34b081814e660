/*
 * Turns an errno value into a line of text, or into a yes or no on hard links and on copying; no
 * state is kept between calls.
 */
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace kedro {

std::string errorTextFor(int errorNumber) {
    // Answered before strerror, whose words for 0 differ between C libraries.
    if (errorNumber == 0) return "Error 0\n";
#ifdef _WIN32
    // The same words as on other systems, where the C library here has none or others.
    switch (errorNumber) {
        case ELOOP: return "Too many levels of symbolic links\n";
        case ENAMETOOLONG: return "File name too long\n";
        case EIO: return "Input/output error\n";
        default: break;
    }
#endif
    return std::string(std::strerror(errorNumber)) + "\n";
}

bool hardLinksRefused(int errorNumber) {
    switch (errorNumber) {
        case EPERM:
        case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
        // Where the two names share one value, as on Linux, a second case label would not compile.
        case EOPNOTSUPP:
#endif
        case ENOSYS:
        case EMLINK:
        case EXDEV:
            return true;
        default:
            return false;
    }
}

bool copiesByReadAndWrite(int errorNumber) {
    switch (errorNumber) {
        case EXDEV:
        case ENOSYS:
        // EINVAL counts here but not for hard links; EPERM and EMLINK count only there.
        case EINVAL:
        case ENOTSUP:
#if defined(EOPNOTSUPP) && EOPNOTSUPP != ENOTSUP
        case EOPNOTSUPP:
#endif
            return true;
        default:
            return false;
    }
}

}  // namespace kedro

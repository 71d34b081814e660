#include <cstring>

#include "platform/platform.h"

namespace kedro {

std::string errorTextFor(int errorNumber) {
    if (errorNumber == 0) return "Error 0\n";
    return std::string(std::strerror(errorNumber)) + "\n";
}

}  // namespace kedro

// Win32 errors as the C library's numbers, so that messages read as on other systems.
#pragma once

namespace kedro {

int errorNumberFor(unsigned long win32Error);

}  // namespace kedro

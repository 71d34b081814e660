#include "platform/linux/loaded_library.h"

#include <dlfcn.h>

namespace kedro {

namespace {

std::string lastLoaderError() {
    const char* text = dlerror();
    return text && *text ? text : "unknown error";
}

}  // namespace

LoadedLibrary::LoadedLibrary(const char* soname) : soname_(soname) {
    // Bound at once, and kept to itself: its symbols resolve nothing else in the program.
    handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) reason_ = lastLoaderError();
}

void* LoadedLibrary::symbol(const char* name) {
    if (!handle_) return nullptr;
    dlerror();
    void* found = dlsym(handle_, name);
    if (!found && reason_.empty()) reason_ = lastLoaderError();
    return found;
}

}  // namespace kedro

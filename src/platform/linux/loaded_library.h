// A shared library opened only when a disk image needs it, so that a run without one loads
// nothing more than the program itself. Each function is bound by name, with the type of
// the library's own declaration.
#pragma once

#include <string>

namespace kedro {

class LoadedLibrary {
public:
    // Opens `soname`, the versioned name the package installs (libnbd.so.0), never closed.
    explicit LoadedLibrary(const char* soname);
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Binds `function` to the library's symbol `name`; false, with the reason kept, when the
    // library or the symbol is missing.
    template <typename Function>
    bool bind(Function*& function, const char* name) {
        function = reinterpret_cast<Function*>(symbol(name));
        return function != nullptr;
    }

    bool loaded() const { return reason_.empty(); }
    // The name it was opened by, and the loader's own words (dlerror's) for its first
    // failure, empty while it is loaded: values, for the caller to word a refusal with.
    const char* soname() const { return soname_; }
    const std::string& reason() const { return reason_; }

private:
    void* symbol(const char* name);

    const char* soname_;
    void* handle_ = nullptr;
    std::string reason_;
};

}  // namespace kedro

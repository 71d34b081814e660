// libnbd's functions, loaded when an image in a format that qemu-nbd serves is opened; the
// types are those of its own header.
#pragma once

#include <libnbd.h>

namespace kedro {

class LoadedLibrary;

struct NbdLibrary {
    decltype(&::nbd_create) create = nullptr;
    decltype(&::nbd_close) close = nullptr;
    decltype(&::nbd_get_errno) lastErrno = nullptr;
    decltype(&::nbd_connect_socket) connectSocket = nullptr;
    decltype(&::nbd_get_size) size = nullptr;
    decltype(&::nbd_pread) pread = nullptr;
    decltype(&::nbd_pwrite) pwrite = nullptr;
    decltype(&::nbd_flush) flush = nullptr;
    decltype(&::nbd_shutdown) shutdown = nullptr;
};

// The library as the first call loaded it: `loaded()` tells whether every function is bound.
const LoadedLibrary& nbdLoad();
// Its functions; only once nbdLoad().loaded().
const NbdLibrary& nbd();

}  // namespace kedro

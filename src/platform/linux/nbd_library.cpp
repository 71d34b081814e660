/*
 * Loads libnbd at run time and binds its functions into one table, built on the first call to
 * either accessor and kept for the rest of the process.
 */
#include "platform/linux/nbd_library.h"

#include "platform/linux/loaded_library.h"

namespace kedro {

namespace {

struct Loaded {
    LoadedLibrary library{"libnbd.so.0"};
    NbdLibrary functions;

    Loaded() {
        // A missing symbol leaves the library unloaded, with the loader's words for it.
        NbdLibrary& f = functions;
        library.bind(f.create, "nbd_create");
        library.bind(f.close, "nbd_close");
        library.bind(f.lastErrno, "nbd_get_errno");
        library.bind(f.connectSocket, "nbd_connect_socket");
        library.bind(f.size, "nbd_get_size");
        library.bind(f.pread, "nbd_pread");
        library.bind(f.pwrite, "nbd_pwrite");
        library.bind(f.flush, "nbd_flush");
        library.bind(f.shutdown, "nbd_shutdown");
    }
};

const Loaded& loaded() {
    // The constructor runs once, even with several threads calling, so a failed load is not tried
    // again.
    static const Loaded once;
    return once;
}

}  // namespace

// Both accessors read the same object, so this one's result vouches for the pointers nbd()
// returns.
const LoadedLibrary& nbdLoad() { return loaded().library; }
const NbdLibrary& nbd() { return loaded().functions; }

}  // namespace kedro

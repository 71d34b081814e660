/*
 * Loads libblkid at run time and hands out its functions as typed pointers. Both blkidLoad and
 * blkid go through loaded(), so whichever is called first makes the one Loaded object, whose
 * constructor binds the pointers. Callers must check blkidLoad().loaded() before they use a
 * pointer from blkid().
 */
#include "platform/disk_image/blkid_library.h"

#include "platform/disk_image/loaded_library.h"

namespace kedro {

namespace {

struct Loaded {
    LoadedLibrary library{"libblkid.so.1"};
    BlkidLibrary functions;

    Loaded() {
        // A missing symbol leaves the library unloaded, with the loader's words for it.
        BlkidLibrary& f = functions;
        // The string and the field must name the same function: the field's type comes from the
        // library's header, but the compiler cannot check it against a symbol looked up by name.
        library.bind(f.newProbe, "blkid_new_probe");
        library.bind(f.freeProbe, "blkid_free_probe");
        library.bind(f.setDevice, "blkid_probe_set_device");
        library.bind(f.setSectorSize, "blkid_probe_set_sectorsize");
        library.bind(f.enablePartitions, "blkid_probe_enable_partitions");
        library.bind(f.enableSuperblocks, "blkid_probe_enable_superblocks");
        library.bind(f.setSuperblocksFlags, "blkid_probe_set_superblocks_flags");
        library.bind(f.doSafeProbe, "blkid_do_safeprobe");
        library.bind(f.lookupValue, "blkid_probe_lookup_value");
        library.bind(f.getPartitions, "blkid_probe_get_partitions");
        library.bind(f.partitionCount, "blkid_partlist_numof_partitions");
        library.bind(f.partitionAt, "blkid_partlist_get_partition");
        library.bind(f.partitionTable, "blkid_partlist_get_table");
        library.bind(f.tableType, "blkid_parttable_get_type");
        library.bind(f.partitionStart, "blkid_partition_get_start");
        library.bind(f.partitionSize, "blkid_partition_get_size");
        library.bind(f.partitionType, "blkid_partition_get_type");
        library.bind(f.isExtended, "blkid_partition_is_extended");
        library.bind(f.isLogical, "blkid_partition_is_logical");
        library.bind(f.partitionNumber, "blkid_partition_get_partno");
    }
};

const Loaded& loaded() {
    // Built once, even when threads make the first call together, and kept until the program ends,
    // so a failed load is not tried again.
    static const Loaded once;
    return once;
}

}  // namespace

const LoadedLibrary& blkidLoad() { return loaded().library; }
const BlkidLibrary& blkid() { return loaded().functions; }

}  // namespace kedro

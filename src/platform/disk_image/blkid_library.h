// libblkid's functions, loaded when a disk image is opened; the types are those of its own
// header.
#pragma once

#include <blkid/blkid.h>

namespace kedro {

class LoadedLibrary;

struct BlkidLibrary {
    decltype(&::blkid_new_probe) newProbe = nullptr;
    decltype(&::blkid_free_probe) freeProbe = nullptr;
    decltype(&::blkid_probe_set_device) setDevice = nullptr;
    decltype(&::blkid_probe_set_sectorsize) setSectorSize = nullptr;
    decltype(&::blkid_probe_enable_partitions) enablePartitions = nullptr;
    decltype(&::blkid_probe_enable_superblocks) enableSuperblocks = nullptr;
    decltype(&::blkid_probe_set_superblocks_flags) setSuperblocksFlags = nullptr;
    decltype(&::blkid_do_safeprobe) doSafeProbe = nullptr;
    decltype(&::blkid_probe_lookup_value) lookupValue = nullptr;
    decltype(&::blkid_probe_get_partitions) getPartitions = nullptr;
    decltype(&::blkid_partlist_numof_partitions) partitionCount = nullptr;
    decltype(&::blkid_partlist_get_partition) partitionAt = nullptr;
    decltype(&::blkid_partlist_get_table) partitionTable = nullptr;
    decltype(&::blkid_parttable_get_type) tableType = nullptr;
    decltype(&::blkid_partition_get_start) partitionStart = nullptr;
    decltype(&::blkid_partition_get_size) partitionSize = nullptr;
    decltype(&::blkid_partition_get_type) partitionType = nullptr;
    decltype(&::blkid_partition_is_extended) isExtended = nullptr;
    decltype(&::blkid_partition_is_logical) isLogical = nullptr;
    decltype(&::blkid_partition_get_partno) partitionNumber = nullptr;
};

// The library as the first call loaded it: `loaded()` tells whether every function is bound.
const LoadedLibrary& blkidLoad();
// Its functions; only once blkidLoad().loaded().
const BlkidLibrary& blkid();

}  // namespace kedro

// Why a FAT volume cannot be used or changed as asked: the reason beside the error number a
// call gives (EINVAL or EUCLEAN from FatVolume::open(), EUCLEAN or ENOSPC from its calls).
#pragma once

namespace kedro {

enum class FatProblem {
    None,
    NotFat,         // open(): no FAT boot sector this can read (EINVAL)
    SectorSize,     // open(): the volume's sectors are not 512 bytes (EINVAL)
    ChainLoops,     // a cluster chain comes round again (EUCLEAN)
    ChainsCross,    // two chains share a cluster, or a chain is linked into from elsewhere (EUCLEAN)
    PastEnd,        // a link past the volume's clusters; open(): the volume runs past its sectors (EUCLEAN)
    SizeDisagrees,  // a file's size does not match the length of its chain (EUCLEAN)
    FolderLoops,    // a folder names the root, itself or a folder above it (EUCLEAN)
    RootFull,       // the fixed FAT12/FAT16 root has no free entry (ENOSPC)
    NoRoom,         // no free cluster left for new data, or a folder at its most entries (ENOSPC)
};

}  // namespace kedro

// The layout of a disk that only a block device reaches (an image qemu-nbd serves):
// libblkid reads files, so the sectors it reads are copied into a sparse file of the disk's
// size and probed there. The rest stays holes, which read as zeros.
#pragma once

#include <string>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/partitions.h"
#include "platform/posix/system_calls.h"

namespace kedro {

// `probePath` is made new and removed again.
DiskLayout layoutThrough(BlockDevice& device, const std::string& probePath, SystemCalls& calls = realSystemCalls());

}  // namespace kedro

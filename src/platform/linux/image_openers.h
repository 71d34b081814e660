// Whether another process has the image open, whether or not its program locks (DOSBox,
// 86Box and PCem take no lock). A write lease, taken and given back at once, tells whether
// any other open file description of the image exists anywhere: the kernel grants one only
// where there is none. The holder is then named from /proc/*/fd, by the image's device and
// inode, with the name of its executable (not the 15 bytes of its comm). Where leases are
// not to be had (a file system without them, a file of another user without CAP_LEASE),
// the scan of /proc alone tells.
#pragma once

#include <sys/types.h>

#include "platform/disk_image/host_file.h"
#include "platform/linux/system_calls.h"

namespace kedro {

// For the image open as `imageFd`, this process's only descriptor of it: 0 when no other
// opener is seen; EBUSY with `who` where one is (its program and process, or either empty
// or 0 where they cannot be seen). An open file of this process's own, or of `ownHelper`
// (its qemu-nbd), is no other opener: where the lease is refused and only those are found,
// nothing else can be told, and 0 is given.
int otherOpenersOf(SystemCalls& calls, int imageFd, OtherOpener& who, pid_t ownHelper = 0);

}  // namespace kedro

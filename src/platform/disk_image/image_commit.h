// The changes of an exchange written into a disk image in one commit, under a rollback
// journal: journal written and flushed, its folder flushed, ranges written, image flushed,
// the new server file read back from the image and compared, journal removed, folder
// flushed. A stop anywhere leaves the old image, or a journal that puts it back, or the new
// image; a failure puts the image back at once where it can.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/image_change.h"
#include "platform/disk_image/rollback_journal.h"
#include "platform/platform.h"
#include "platform/posix/system_calls.h"

namespace kedro {

// One range that the commit writes: a change the working copy made.
using PendingWrite = ImageChange;

// The image the commit writes, and how it is named and known.
struct CommitTarget {
    SystemCalls& calls;
    BlockDevice& device;
    std::string shownPath;    // as the run names the image
    std::string journalPath;  // beside its resolved path
    ImageIdentity identity;
};

// What the commit writes and how it checks it, from the platform.
struct CommitSource {
    std::vector<PendingWrite> writes;
    // The new bytes of one range, `write.length` of them: 0, or errno's number.
    std::function<int(const PendingWrite& write, std::string& bytes)> newBytes;
    // Once the image is flushed: whether the new server file read back from it is the one
    // written (`same`); 0, or errno's number when it could not be read.
    std::function<int(bool& same)> readBack;
};

// Done, with a warning or none; or not done, with the run's closing message and the
// image as it was (or with a journal that the next run puts back, as the message says).
Platform::Commit commitToImage(const CommitTarget& target, const CommitSource& source);

}  // namespace kedro

// The step every run on a disk image takes under the image lock before it reads anything:
// a journal left beside the image by an interrupted exchange puts the image back.
#pragma once

#include <string>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/rollback_journal.h"
#include "platform/platform.h"
#include "platform/posix/system_calls.h"

namespace kedro {

// Ready with no text when there is no journal, or one cut off while it was written (the
// image was not yet touched; it is removed, and nothing is said); ready with the line that
// tells so when the image was put back; else not ready, with the message that ends the run.
Platform::Preparation recoverImage(SystemCalls& calls, BlockDevice& device, const std::string& shownPath,
                                   const std::string& journalPath, const ImageIdentity& identity);

// The refusal of an image that holds a journal and cannot be written here.
std::string interruptedExchangeRefusal(const std::string& shownPath);

}  // namespace kedro

// The working copy's changes written straight into the image, with no journal: the
// image's own bytes under them are held in memory and put back when a write or the flush
// fails, so that a failing call leaves the image as it was. A stop of the process in the
// middle is not covered.
#pragma once

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/working_copy.h"

namespace kedro {

// 0, or -1 with `error` set (errno's number); nothing is written, or flushed, when nothing changed.
int commitDirectly(BlockDevice& image, WorkingCopy& copy, int& error);

}  // namespace kedro

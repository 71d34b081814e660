// A part of the image file that a format keeps in memory: its bytes as the file was opened
// and as this run changed them. What differs is what the commit writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/disk_image/format_device.h"

namespace kedro {

struct HeldTable {
    std::uint64_t offset = 0;  // in the file
    std::string original;      // as the file holds it
    std::string current;       // as this run made it
};

// The 512-byte units of the file (cut to the table where it begins or ends inside one) in
// which `table` was changed, with its current bytes, or with its original ones.
void addChangedUnits(const HeldTable& table, bool originals, std::vector<FileRange>& ranges);

}  // namespace kedro

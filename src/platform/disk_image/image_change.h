// A range of the image that an exchange changes: what the working copy gives and the
// commit writes.
#pragma once

#include <cstdint>

namespace kedro {

// One range to write from the working copy into the image, in whole 512-byte sectors.
// needsOriginal: the image's bytes there were in use before the run and must be kept
// (journalled) before the range is written; false for a range wholly in clusters that every
// FAT copy of the image marked free, since putting the FATs back frees it again.
struct ImageChange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    bool needsOriginal = true;
    bool operator==(const ImageChange&) const = default;
};

}  // namespace kedro

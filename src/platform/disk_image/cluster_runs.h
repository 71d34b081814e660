// The clusters mshowfat lists for a file or a folder: "::/VXSERVER/SERVER.EXE <3-42> <50>".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kedro {

struct ClusterRun {
    std::uint32_t first = 0, last = 0;
    bool operator==(const ClusterRun&) const = default;
};

// The runs in mshowfat's output, in chain order; none for an empty file (or a FAT12/FAT16
// root folder, which has no clusters).
std::vector<ClusterRun> clusterRunsIn(const std::string& output);

}  // namespace kedro

// What --info finds out about a file, decided once and then told as text or as JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "records/records.h"
#include "platform/platform.h"
#include "swap/link_walk.h"

namespace kedro {

// The OS image part of a file with an info record that is no loader.
struct OsImageFacts {
    std::string unreadable;  // why its header cannot be read; empty when it was read
    bool signature = false;
    std::optional<std::size_t> versionBlock;   // its position in the header
    std::uint32_t osMajor = 0, osMinor = 0, osRevision = 0;
    ChainWalk chain;
};

struct FileFacts {
    std::string path;
    std::string kind = "neither";  // "loader", "server" or "neither"
    std::string verdict;           // the kind as a line tells it
    bool recognised = false;       // read, and a loader or server file
    std::optional<std::int32_t> length;
    std::optional<InfoRecord> info;
    std::optional<VersionRecord> version;
    std::optional<OsImageFacts> osImage;
};

// Reads the file at `path` (as the run holds it), changing nothing, and closes it again.
FileFacts factsOf(Platform& platform, const std::string& path);

}  // namespace kedro

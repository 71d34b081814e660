#include "cli/inspection.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/run_sequence.h"
#include "image/header_verdicts.h"
#include "image/record_text.h"
#include "image/records.h"
#include "swap/link_walk.h"

namespace kedro {

namespace {

std::string decimal(std::uint32_t value) { return std::to_string(value); }

std::string position(std::uint32_t value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", value);
    return decimal(value) + " (" + hex + ")";
}

// The layer's error text without its line end, to go inside a line.
std::string reason(const Platform& platform) {
    std::string text = platform.errorText();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string optionalPosition(std::uint32_t value) { return value == 0 ? "0 (none)" : position(value); }

std::string versionText(std::uint32_t major, std::uint32_t minor, std::uint32_t revision) {
    return decimal(major) + "." + decimal(minor) + "." + decimal(revision);
}

void line(Platform& platform, const std::string& label, const std::string& value) {
    std::string text = "    " + label + ":";
    text.resize(std::max<std::size_t>(text.size() + 1, 26), ' ');
    platform.writeText(text + value + "\n");
}

// Walks the server file's own chain, reading only, and tells how many links it holds.
std::string describeChain(Platform& platform, Handle h, std::uint32_t head) {
    std::uint8_t node[LinkNode::kSize];
    const ChainWalk walk = walkLinkChain(platform, h, head, node,
                                         [](std::uint32_t, std::uint32_t next) -> std::optional<std::uint32_t> { return next; });
    switch (walk.end) {
        case ChainWalk::End::Loops:
            return decimal(walk.links) + ", then the chain comes back to " + position(walk.position) + " (it loops)";
        case ChainWalk::End::Unreadable:
            return decimal(walk.links) + ", then the chain points past the end of the file at " + position(walk.position);
        default: return decimal(walk.links);
    }
}

void describeVersionRecord(Platform& platform, const std::uint8_t* block) {
    VersionRecord version;
    if (!findRecord(std::span<const std::uint8_t>(block, kHeaderBlockSize), version)) {
        line(platform, "Version record", "none");
        return;
    }
    line(platform, "Version record",
         versionText(version.major(), version.minor(), version.revision()) + ", loader level " +
             decimal(version.loaderLevel()));
}

// Tells the OS image part of a server file; false when its header cannot be read.
bool describeOsImage(Platform& platform, Handle h, const InfoRecord& info) {
    OSKPXHeader header;
    const auto size = static_cast<std::int32_t>(header.bytes.size());
    if (platform.seek(h, info.osImageOffset()) < 0 || platform.read(h, header.bytes.data(), size) != size) {
        line(platform, "OS image header", "cannot be read: " + reason(platform));
        return false;
    }
    line(platform, "OS image signature", hasSignature(header) ? "found" : "missing");
    const auto block = findVersionBlock(header);
    if (block) {
        const std::uint8_t* numbers = header.bytes.data() + *block + VersionBlock::kTag.size();
        line(platform, "OS version block",
             versionText(readLe32(numbers), readLe32(numbers + 4), readLe32(numbers + 8)) + " at " +
                 position(info.osImageOffset() + static_cast<std::uint32_t>(*block)));
    } else {
        line(platform, "OS version block", "none");
    }
    line(platform, "relocOffset1", optionalPosition(info.relocOffset1()));
    line(platform, "relocOffset2", optionalPosition(info.relocOffset2()));
    line(platform, "Link chain head", optionalPosition(info.linkChainHead()));
    line(platform, "Link nodes", describeChain(platform, h, info.linkChainHead()));
    return true;
}

// Reports on one file; true when it was read and recognised.
bool inspectFile(Platform& platform, const std::string& path) {
    platform.writeText("\n  File: " + path + "\n");
    const Handle h = platform.openRead(path);
    if (h == kNoHandle) {
        line(platform, "Kind", "cannot be opened: " + reason(platform));
        return false;
    }
    std::uint8_t block[kHeaderBlockSize];
    const std::int32_t length = platform.length(h);
    const auto blockSize = static_cast<std::int32_t>(kHeaderBlockSize);
    InfoRecord info;
    bool recognised = false;
    bool isLoader = false;
    if (length < 0 && platform.lastError() == EFBIG) {
        line(platform, "Kind", "neither: not a valid Loader file, not a valid Server file (2 GiB or larger)");
    } else if (length < 0) {
        line(platform, "Kind", "cannot be read: " + reason(platform));
    } else if (length < blockSize) {
        line(platform, "Kind", "neither: not a valid Loader file, not a valid Server file (shorter than 4096 bytes)");
    } else if (platform.read(h, block, blockSize) != blockSize) {
        line(platform, "Kind", "cannot be read: " + reason(platform));
    } else {
        // A file with an info record is a loader or a server by its OS image position;
        // with none it is neither.
        const std::span<const std::uint8_t> header(block, kHeaderBlockSize);
        LoaderRecords loader;
        ServerRecords server;
        const LoaderVerdict asLoader = loaderVerdict(header, loader);
        const ServerVerdict asServer =
            asLoader == LoaderVerdict::NotALoader ? serverVerdict(header, server) : ServerVerdict::NotAServer;
        isLoader = asLoader != LoaderVerdict::NotALoader;
        if (!isLoader && asServer == ServerVerdict::NotAServer) {
            line(platform, "Kind", "neither: not a valid Loader file, not a valid Server file (no info record)");
            platform.close(h);
            return false;
        }
        info = isLoader ? loader.info : server.info;
        if (asLoader == LoaderVerdict::WrongSwapFormat) {
            line(platform, "Kind", "neither: a loader that is not a swappable Loader file (swap format)");
        } else if (asLoader == LoaderVerdict::NoVersionRecord) {
            line(platform, "Kind", "neither: a loader that is not a swappable Loader file (no version record)");
        } else if (asServer == ServerVerdict::WrongSwapFormat) {
            line(platform, "Kind", "neither: a server file that does not contain a swappable loader");
        } else {
            line(platform, "Kind", isLoader ? "loader file" : "server file");
            recognised = true;
        }
        line(platform, "Loader type", quotedTypeString(info));
        line(platform, "Swap format", position(info.swapFormat()));
        describeVersionRecord(platform, block);
        if (!isLoader) {
            line(platform, "OS image position", position(info.osImageOffset()));
            if (!describeOsImage(platform, h, info)) recognised = false;
        }
    }
    platform.close(h);
    return recognised;
}

}  // namespace

int inspectFiles(Platform& platform, const std::vector<std::string>& paths) {
    platform.writeText(bannerText());
    if (paths.empty()) {
        platform.writeText(std::string("\a\n  ERROR: --info needs at least one file\n\n") + kOptionsHint);
        return 1;
    }
    std::vector<std::string> shown;
    for (const std::string& path : paths) shown.push_back(platform.commandLinePath(path));
    if (!platformReadyFor(platform, shown)) return 1;
    bool allRecognised = true;
    for (const std::string& path : shown) {
        if (!inspectFile(platform, path)) allRecognised = false;
    }
    platform.writeText("\n");
    return allRecognised ? 0 : 1;
}

}  // namespace kedro

/*
 * Collects what can be told about one file, with reads only. factsOf opens it, sorts out bad
 * lengths and failed reads, and passes the header block to recordFacts, which settles the kind.
 * For a file with an OS image, osImageFacts then reads the image's header and walks the link
 * chain. A failure does not end the run here: it becomes words in verdict or unreadable.
 */
#include "cli/file_facts.h"

#include <cerrno>

#include "checks/header_verdicts.h"

namespace kedro {

namespace {

// The layer's error text without its line end, to go inside a line.
std::string reason(const Platform& platform) {
    std::string text = platform.errorText();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

OsImageFacts osImageFacts(Platform& platform, Handle h, const InfoRecord& info) {
    OsImageFacts facts;
    OSKPXHeader header;
    const auto size = static_cast<std::int32_t>(header.bytes.size());
    // On this path the other fields keep their defaults, so a false signature or a version of 0
    // means nothing unless unreadable is empty.
    if (platform.seek(h, info.osImageOffset()) < 0 || platform.read(h, header.bytes.data(), size) != size) {
        facts.unreadable = reason(platform);
        return facts;
    }
    // A missing signature does not end the search: the version block and the chain are still
    // looked for.
    facts.signature = hasSignature(header);
    facts.versionBlock = findVersionBlock(header);
    if (facts.versionBlock) {
        // Three little-endian 32-bit numbers follow the tag: 04 00 00 00 0A 00 00 00 gives major 4
        // and minor 10.
        const std::uint8_t* numbers = header.bytes.data() + *facts.versionBlock + VersionBlock::kTag.size();
        facts.osMajor = readLe32(numbers);
        facts.osMinor = readLe32(numbers + 4);
        facts.osRevision = readLe32(numbers + 8);
    }
    // The server file's own chain, walked reading only.
    facts.chain = countLinkChain(platform, h, info.linkChainHead());
    return facts;
}

// A file with an info record is a loader or a server by its OS image position; with none
// it is neither.
void recordFacts(Platform& platform, Handle h, std::span<const std::uint8_t> block, FileFacts& facts) {
    LoaderRecords loader;
    ServerRecords server;
    const LoaderVerdict asLoader = loaderVerdict(block, loader);
    // The server test is asked only when the file is no loader, so at most one of the two verdicts
    // is other than its "not a" value.
    const ServerVerdict asServer =
        asLoader == LoaderVerdict::NotALoader ? serverVerdict(block, server) : ServerVerdict::NotAServer;
    const bool isLoader = asLoader != LoaderVerdict::NotALoader;
    if (!isLoader && asServer == ServerVerdict::NotAServer) {
        facts.verdict = "neither: not a valid Loader file, not a valid Server file (no info record)";
        return;
    }
    // Set for a file with the wrong swap format as well, so its record can still be shown.
    facts.info = isLoader ? loader.info : server.info;
    if (asLoader == LoaderVerdict::WrongSwapFormat) {
        facts.verdict = "neither: a loader that is not a swappable Loader file (swap format)";
    } else if (asLoader == LoaderVerdict::NoVersionRecord) {
        facts.verdict = "neither: a loader that is not a swappable Loader file (no version record)";
    } else if (asServer == ServerVerdict::WrongSwapFormat) {
        facts.verdict = "neither: a server file that does not contain a swappable loader";
    } else {
        facts.kind = isLoader ? "loader" : "server";
        facts.verdict = facts.kind + " file";
        facts.recognised = true;
    }
    VersionRecord version;
    // Searched for again, since both verdicts stop at a wrong swap format before they reach the
    // version record.
    if (findRecord(block, version)) facts.version = version;
    if (isLoader) return;
    facts.osImage = osImageFacts(platform, h, *facts.info);
    // The kind and the verdict stay those of a server file; only recognised is taken back.
    if (!facts.osImage->unreadable.empty()) facts.recognised = false;
}

}  // namespace

FileFacts factsOf(Platform& platform, const std::string& path) {
    FileFacts facts;
    facts.path = path;
    const Handle h = platform.openRead(path);
    if (h == kNoHandle) {
        facts.verdict = "cannot be opened: " + reason(platform);
        return facts;
    }
    std::uint8_t block[kHeaderBlockSize];
    const std::int32_t length = platform.length(h);
    const auto blockSize = static_cast<std::int32_t>(kHeaderBlockSize);
    if (length >= 0) facts.length = length;
    // A negative length leaves facts.length empty. EFBIG is told apart because it says something
    // about the file, while other errors say only that it could not be read.
    if (length < 0 && platform.lastError() == EFBIG) {
        facts.verdict = "neither: not a valid Loader file, not a valid Server file (2 GiB or larger)";
    } else if (length < 0) {
        facts.verdict = "cannot be read: " + reason(platform);
    } else if (length < blockSize) {
        facts.verdict = "neither: not a valid Loader file, not a valid Server file (shorter than 4096 bytes)";
    } else if (platform.read(h, block, blockSize) != blockSize) {
        facts.verdict = "cannot be read: " + reason(platform);
    } else {
        recordFacts(platform, h, std::span<const std::uint8_t>(block, kHeaderBlockSize), facts);
    }
    // Closed only now, because osImageFacts still reads through the handle within recordFacts.
    platform.close(h);
    return facts;
}

}  // namespace kedro

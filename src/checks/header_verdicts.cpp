/*
 * Tells loader from server by the OS image offset in the info record: 0 makes a loader, any other
 * value a server.
 */
#include "checks/header_verdicts.h"

namespace kedro {

// Stops at the first failed test, so infoPosition and the version record are set only once the
// swap format has passed.
LoaderVerdict loaderVerdict(std::span<const std::uint8_t> block, LoaderRecords& records) {
    const auto infoTag = findRecord(block, records.info);
    if (!infoTag || records.info.osImageOffset() != 0) return LoaderVerdict::NotALoader;
    if (records.info.swapFormat() != kSwapFormat) return LoaderVerdict::WrongSwapFormat;
    records.infoPosition = *infoTag + InfoRecord::kTag.size();
    if (!findRecord(block, records.version)) return LoaderVerdict::NoVersionRecord;
    return LoaderVerdict::Valid;
}

ServerVerdict serverVerdict(std::span<const std::uint8_t> block, ServerRecords& records) {
    if (!findRecord(block, records.info) || records.info.osImageOffset() == 0) return ServerVerdict::NotAServer;
    if (records.info.swapFormat() != kSwapFormat) return ServerVerdict::WrongSwapFormat;
    records.hasVersion = findRecord(block, records.version).has_value();
    return ServerVerdict::Valid;
}

}  // namespace kedro

#include "platform/disk_image/disk_changes.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/disk_image/journal_format.h"

namespace kedro {

namespace {

std::uint64_t sectorOf(std::uint64_t offset) { return offset - offset % DiskChanges::kSector; }

}  // namespace

int DiskChanges::read(std::uint64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<char*>(buffer);
    if (count == 0) return 0;
    // The device in whole sectors: those the range covers whole straight into the buffer,
    // a sector it covers in part through one of its own; then the held sectors laid over.
    const std::uint64_t end = offset + count;
    const std::uint64_t first = sectorOf(offset);
    const std::uint64_t last = sectorOf(end + kSector - 1);
    const bool headInPart = first != offset, tailInPart = last != end;
    // A small range in part of its sectors takes one read through a buffer of its own.
    constexpr std::uint64_t kSmall = 16 * 1024;
    if ((headInPart || tailInPart) && last - first <= kSmall) {
        char whole[kSmall];
        if (const int failed = device_.read(first, whole, static_cast<std::size_t>(last - first)); failed != 0) return failed;
        std::memcpy(out, whole + (offset - first), count);
        return overlay(offset, out, count);
    }
    const std::uint64_t wholeFrom = headInPart ? first + kSector : first, wholeTo = sectorOf(end);
    char part[kSector];
    const auto readPart = [&](std::uint64_t sector) {
        if (const int failed = device_.read(sector, part, kSector); failed != 0) return failed;
        const std::uint64_t from = std::max(sector, offset), to = std::min(sector + kSector, end);
        std::memcpy(out + (from - offset), part + (from - sector), static_cast<std::size_t>(to - from));
        return 0;
    };
    if (headInPart) {
        if (const int error = readPart(first)) return error;
    }
    if (tailInPart && !(headInPart && last - kSector == first)) {
        if (const int error = readPart(last - kSector)) return error;
    }
    if (wholeTo > wholeFrom) {
        const int failed = device_.read(wholeFrom, out + (wholeFrom - offset), static_cast<std::size_t>(wholeTo - wholeFrom));
        if (failed != 0) return failed;
    }
    return overlay(offset, out, count);
}

int DiskChanges::overlay(std::uint64_t offset, char* out, std::size_t count) const {
    const std::uint64_t end = offset + count;
    for (auto held = held_.lower_bound(sectorOf(offset)); held != held_.end() && held->first < end; ++held) {
        const std::uint64_t from = std::max(held->first, offset);
        const std::uint64_t to = std::min(held->first + kSector, end);
        std::memcpy(out + (from - offset), held->second.bytes.data() + (from - held->first), to - from);
    }
    return 0;
}

int DiskChanges::hold(std::uint64_t offset, const void* bytes, std::size_t count, bool wasInUse) {
    // Data sectors are the new file's: metadata never goes there either.
    for (const DataRun& run : data_) {
        if (offset < run.end() && run.offset < offset + count) return EINVAL;
    }
    const auto* in = static_cast<const char*>(bytes);
    for (std::uint64_t at = offset; at < offset + count;) {
        const std::uint64_t sector = sectorOf(at);
        const std::uint64_t end = std::min(sector + kSector, offset + count);
        auto held = held_.find(sector);
        if (noting_ && heldBefore_.count(sector) == 0) {
            heldBefore_[sector] = held == held_.end() ? std::nullopt : std::optional<HeldSector>(held->second);
        }
        if (held == held_.end()) {
            HeldSector fresh{std::string(kSector, '\0'), wasInUse};
            // A part of a sector keeps the rest as it reads now.
            if (at != sector || end != sector + kSector) {
                if (const int failed = device_.read(sector, fresh.bytes.data(), kSector); failed != 0) return failed;
            }
            held = held_.emplace(sector, std::move(fresh)).first;
        }
        std::memcpy(held->second.bytes.data() + (at - sector), in + (at - offset), end - at);
        at = end;
    }
    return 0;
}

int DiskChanges::writeData(std::uint64_t offset, const void* bytes, std::size_t count) {
    if (offset % kSector != 0 || count % kSector != 0) return EINVAL;
    // A held sector is metadata: data never goes there.
    const auto held = held_.lower_bound(offset);
    if (held != held_.end() && held->first < offset + count) return EINVAL;
    if (count == 0) return 0;
    if (const int failed = device_.write(offset, bytes, count); failed != 0) return failed;
    const std::string_view written(static_cast<const char*>(bytes), count);
    for (std::uint64_t at = 0; at < count; at += kSector) {
        const std::uint64_t sector = offset + at;
        const std::uint32_t checksum = crc32(written.substr(static_cast<std::size_t>(at), kSector));
        // A sector written again takes its new checksum, so that each sector stands in one
        // run alone; one that follows the last run extends it; any other starts a run.
        auto run = std::find_if(data_.rbegin(), data_.rend(),
                                [&](const DataRun& r) { return sector >= r.offset && sector < r.end(); });
        if (run != data_.rend()) {
            const auto index = static_cast<std::size_t>((sector - run->offset) / kSector);
            if (noting_) checksumsBefore_.push_back({static_cast<std::size_t>(data_.rend() - run) - 1, index, run->checksums[index]});
            run->checksums[static_cast<std::size_t>((sector - run->offset) / kSector)] = checksum;
        } else if (!data_.empty() && data_.back().end() == sector) {
            data_.back().checksums.push_back(checksum);
        } else {
            data_.push_back(DataRun{sector, {checksum}});
        }
    }
    return 0;
}

void DiskChanges::beginChange() {
    keep();
    noting_ = true;
    runsBefore_ = data_.size();
    lastRunBefore_ = data_.empty() ? 0 : data_.back().checksums.size();
}

void DiskChanges::takeBack() {
    for (const auto& [sector, before] : heldBefore_) {
        if (before) {
            held_[sector] = *before;
        } else {
            held_.erase(sector);
        }
    }
    // Newest first: a checksum noted lies in a run as long as it was then.
    for (auto old = checksumsBefore_.rbegin(); old != checksumsBefore_.rend(); ++old) {
        data_[old->run].checksums[old->index] = old->checksum;
    }
    data_.resize(runsBefore_);
    if (!data_.empty()) data_.back().checksums.resize(lastRunBefore_);
    keep();
}

bool DiskChanges::changedSinceBegin() const {
    return !heldBefore_.empty() || !checksumsBefore_.empty() || data_.size() != runsBefore_ ||
           (!data_.empty() && data_.back().checksums.size() != lastRunBefore_);
}

void DiskChanges::keep() {
    noting_ = false;
    heldBefore_.clear();
    checksumsBefore_.clear();
}

void DiskChanges::clear() {
    held_.clear();
    data_.clear();
    keep();
}

}  // namespace kedro

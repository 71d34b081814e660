/*
 * Compares a held table's two copies one file sector at a time and appends the pieces that differ
 * to the caller's list. Both copies must have the same length.
 */
#include "platform/disk_image/held_tables.h"

#include <algorithm>

#include "platform/disk_image/block_device.h"

namespace kedro {

void addChangedUnits(const HeldTable& table, bool originals, std::vector<FileRange>& ranges) {
    constexpr std::uint64_t unit = BlockDevice::kSectorSize;
    const std::uint64_t end = table.offset + table.current.size();
    // Starts at the sector boundary at or below the table: 1000 bytes at offset 700 are compared
    // as 700-1023, 1024-1535 and 1536-1699.
    for (std::uint64_t at = table.offset / unit * unit; at < end; at += unit) {
        const std::uint64_t from = std::max(at, table.offset);
        const std::uint64_t to = std::min(at + unit, end);
        const std::size_t first = static_cast<std::size_t>(from - table.offset);
        const std::size_t count = static_cast<std::size_t>(to - from);
        if (table.current.compare(first, count, table.original, first, count) == 0) continue;
        ranges.push_back({from, (originals ? table.original : table.current).substr(first, count)});
    }
}

}  // namespace kedro

// Numbers in the headers of image formats (VHD's big-endian, VDI's little-endian), and whole
// reads of the host file that tell a file cut short from a failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/disk_image/host_file.h"

namespace kedro {

std::uint64_t bigEndian(const std::string& bytes, std::size_t at, std::size_t width);
std::uint64_t littleEndian(const std::string& bytes, std::size_t at, std::size_t width);
void putBigEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value);
void putLittleEndian(std::string& bytes, std::size_t at, std::size_t width, std::uint64_t value);

// `count` bytes from `offset` into `bytes`: 0 or an error number; `whole` false where the
// file ends first.
int readFully(HostFile& file, std::uint64_t offset, std::size_t count, std::string& bytes, bool& whole);

constexpr std::uint64_t alignUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }
constexpr bool isPowerOfTwo(std::uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace kedro

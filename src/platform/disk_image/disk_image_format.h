// What kind of disk image a file is, by its headers: a raw image, a fixed VHD (a raw image
// with a 512-byte footer that begins "conectix", left untouched), or one of the formats
// that must be converted first.
#pragma once

#include <cstdint>
#include <string>

namespace kedro {

struct ImageFormat {
    std::string refusedAs;           // "dynamic VHD", "VMDK", ...; empty for a usable image
    std::string name = "raw";        // "raw" or "fixed VHD"
    std::uint64_t dataLength = 0;    // the bytes that hold the disk
};

// `head` and `tail` are the first and the last 512 bytes of a file of `length` bytes (as
// many as it has).
ImageFormat imageFormatOf(const std::string& head, const std::string& tail, std::uint64_t length);

}  // namespace kedro

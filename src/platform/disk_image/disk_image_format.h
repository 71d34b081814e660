// What kind of disk image a file is, by the magic of its headers, never by probing: a raw
// image, a fixed VHD (a raw image with a 512-byte footer that begins "conectix", left
// untouched), a dynamic VHD or a VDI (read and written in this process), one of the other
// formats QEMU writes in place (served through qemu-nbd), or one that is refused.
#pragma once

#include <cstdint>
#include <string>

namespace kedro {

enum class FormatVerdict {
    Served,        // read and written, in this process or through qemu-nbd
    Differencing,  // a differencing VHD: its disk lies partly in another file
    CannotWrite,   // QEMU reads it but does not write it in place
    Encrypted,
};

// The formats this process reads and writes itself, and None for the rest.
enum class NativeFormat { None, Raw, FixedVhd, DynamicVhd, Vdi };

struct ImageFormat {
    FormatVerdict verdict = FormatVerdict::Served;
    std::string name = "raw";     // as shown: "raw", "fixed VHD", "qcow2", "streamOptimized VMDK" ...
    std::string driver;           // QEMU's block driver; empty for what this process reads itself
    std::uint64_t dataLength = 0;  // of a raw image or fixed VHD, the bytes that hold the disk
    NativeFormat native = NativeFormat::Raw;  // where `driver` is empty and the verdict Served
};

// `head` and `tail` are the first and the last 512 bytes of a file of `length` bytes (as
// many as it has).
ImageFormat imageFormatOf(const std::string& head, const std::string& tail, std::uint64_t length);

}  // namespace kedro

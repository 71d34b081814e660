#include "platform/disk_image/disk_image_format.h"

namespace kedro {

namespace {

bool startsWith(const std::string& bytes, const std::string& tag) { return bytes.compare(0, tag.size(), tag) == 0; }

// The disk type of a VHD footer: 2 fixed, 3 dynamic, 4 differencing (big-endian at 60).
std::uint32_t vhdDiskType(const std::string& footer) {
    std::uint32_t type = 0;
    for (std::size_t i = 60; i < 64 && i < footer.size(); ++i) type = (type << 8) | static_cast<unsigned char>(footer[i]);
    return type;
}

}  // namespace

ImageFormat imageFormatOf(const std::string& head, const std::string& tail, std::uint64_t length) {
    ImageFormat format;
    format.dataLength = length;
    if (startsWith(head, "QFI\xfb")) {
        format.refusedAs = "qcow2";
    } else if (startsWith(head, "KDMV") || startsWith(head, "COWD") || startsWith(head, "# Disk DescriptorFile")) {
        format.refusedAs = "VMDK";
    } else if ((startsWith(head, "<<< ") && head.find("VirtualBox Disk Image") != std::string::npos) ||
               (head.size() >= 68 && head.compare(64, 4, "\x7f\x10\xda\xbe") == 0)) {
        format.refusedAs = "VDI";
    } else if (startsWith(head, "conectix")) {
        // A dynamic or differencing VHD carries a copy of its footer at the start.
        format.refusedAs = vhdDiskType(head) == 4 ? "differencing VHD" : "dynamic VHD";
    } else if (tail.size() == 512 && startsWith(tail, "conectix")) {
        const std::uint32_t type = vhdDiskType(tail);
        if (type == 2) {
            format.name = "fixed VHD";
            format.dataLength = length - 512;
        } else {
            format.refusedAs = type == 4 ? "differencing VHD" : "dynamic VHD";
        }
    }
    return format;
}

}  // namespace kedro

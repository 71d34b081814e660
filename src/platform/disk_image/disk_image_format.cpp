#include "platform/disk_image/disk_image_format.h"

#include "platform/disk_image/qemu_formats.h"

namespace kedro {

namespace {

bool startsWith(const std::string& bytes, const std::string& tag) { return bytes.compare(0, tag.size(), tag) == 0; }

bool holdsAt(const std::string& bytes, std::size_t at, const std::string& tag) {
    return bytes.size() >= at + tag.size() && bytes.compare(at, tag.size(), tag) == 0;
}

std::uint32_t bigEndianAt(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4 && i < bytes.size(); ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::uint32_t littleEndianAt(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = at + 4; i-- > at;) {
        if (i < bytes.size()) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return value;
}

ImageFormat served(std::string name, std::string driver) {
    return {FormatVerdict::Served, std::move(name), std::move(driver), 0, NativeFormat::None};
}
ImageFormat servedHere(std::string name, NativeFormat native) { return {FormatVerdict::Served, std::move(name), {}, 0, native}; }
ImageFormat refused(FormatVerdict verdict, std::string name) { return {verdict, std::move(name), {}, 0, NativeFormat::None}; }

// qcow2 (version 2 or 3) or the first qcow; the encryption method is at 32 in qcow2, at 36
// in the first.
ImageFormat qcowOf(const std::string& head) {
    const bool first = bigEndianAt(head, 4) == 1;
    if (bigEndianAt(head, first ? 36 : 32) != 0) return refused(FormatVerdict::Encrypted, first ? "qcow" : "qcow2");
    if (first) return refused(FormatVerdict::CannotWrite, "qcow");
    return served("qcow2", "qcow2");
}

// A VMDK sparse extent whose grains are compressed (flag bit 16) is a streamOptimized
// image, which QEMU only appends to; so is a descriptor that says so.
ImageFormat vmdkOf(const std::string& head) {
    const bool stream = startsWith(head, "KDMV") ? (littleEndianAt(head, 8) & 0x10000) != 0
                                                 : head.find("createType=\"streamOptimized\"") != std::string::npos;
    return stream ? refused(FormatVerdict::CannotWrite, "streamOptimized VMDK") : served("VMDK", "vmdk");
}

// The disk type of a VHD footer: 2 fixed, 3 dynamic, 4 differencing (big-endian at 60).
ImageFormat vhdOf(const std::string& footer) {
    const std::uint32_t type = bigEndianAt(footer, 60);
    if (type == 4) return refused(FormatVerdict::Differencing, "differencing VHD");
    return servedHere("dynamic VHD", NativeFormat::DynamicVhd);
}

// The image type of a VDI header (little-endian at 76): 4 is a differencing image.
ImageFormat vdiOf(const std::string& head) {
    if (littleEndianAt(head, 76) == 4) return refused(FormatVerdict::Differencing, "differencing VDI");
    return servedHere("VDI", NativeFormat::Vdi);
}

}  // namespace

ImageFormat imageFormatOf(const std::string& head, const std::string& tail, std::uint64_t length) {
    ImageFormat format;
    if (startsWith(head, "QFI\xfb")) {
        format = qcowOf(head);
    } else if (startsWith(head, std::string("QED\0", 4))) {
        format = served("QED", "qed");
    } else if (startsWith(head, "KDMV") || startsWith(head, "COWD") || startsWith(head, "# Disk DescriptorFile")) {
        format = vmdkOf(head);
    } else if (holdsAt(head, 64, "\x7f\x10\xda\xbe")) {
        format = vdiOf(head);
    } else if (startsWith(head, "vhdxfile")) {
        format = served("VHDX", "vhdx");
    } else if (startsWith(head, "WithoutFreeSpace") || startsWith(head, "WithouFreSpacExt")) {
        format = served("Parallels", "parallels");
    } else if (startsWith(head, "LUKS\xba\xbe")) {
        format = refused(FormatVerdict::Encrypted, "LUKS");
    } else if (startsWith(head, "Bochs Virtual HD Image")) {
        format = refused(FormatVerdict::CannotWrite, "bochs");
    } else if (startsWith(head, "#!/bin/sh\n#V2.0 Format\n")) {
        format = refused(FormatVerdict::CannotWrite, "cloop");
    } else if (startsWith(head, "conectix")) {
        // A dynamic or differencing VHD carries a copy of its footer at the start.
        format = vhdOf(head);
    } else if (tail.size() == 512 && startsWith(tail, "conectix")) {
        format = bigEndianAt(tail, 60) == 2 ? servedHere("fixed VHD", NativeFormat::FixedVhd) : vhdOf(tail);
        if (format.name == "fixed VHD") format.dataLength = length - 512;
        return format;
    } else if (tail.size() == 512 && startsWith(tail, "koly")) {
        format = refused(FormatVerdict::CannotWrite, "dmg");
    }
    if (format.name == "raw") format.dataLength = length;
    return format;
}

}  // namespace kedro

namespace kedro {

bool checkedBeforeWriting(const std::string& driver) {
    return driver == "qcow2" || driver == "vmdk" || driver == "vhdx" || driver == "qed" || driver == "parallels";
}

}  // namespace kedro

/*
 * Makes disk images in several formats with qemu-img and reads back the parts of each that belong
 * to the format rather than to the disk. Each row of the table pairs a function that makes the
 * image with one that returns its own data as a string, so that two such strings, taken before and
 * after a write, can be compared. The qemu-img calls go through mustRunTool, which records a
 * failure in the running test and still returns.
 */
#include "support/qemu_images.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "support/disk_images.h"

namespace kedro::testing {

bool qemuToolsInstalled() {
    return runProcess("/bin/sh", {"-c", "command -v qemu-img && command -v qemu-nbd"}, "/").status == 0;
}

std::string mustRunTool(const std::string& folder, const std::vector<std::string>& command) {
    ProcessOptions options;
    options.captureErrors = true;
    // env finds the tool on the PATH, which runProcess does not search. The command needs at least
    // two words, as the failure message names both.
    const ProcessResult result = runProcess("/usr/bin/env", command, folder, "", options);
    EXPECT_EQ(result.status, 0) << command[0] << " " << command[1] << ": " << result.errors;
    return result.output;
}

void convertToRaw(const TempFolder& folder, const std::string& driver, const std::string& image, const std::string& raw) {
    // With -U qemu-img does without its lock on the image, so it can read one that another process
    // has open for writing.
    mustRunTool(folder.path, {"qemu-img", "convert", "-U", "-f", driver, "-O", "raw", image, raw});
}

namespace {

std::string bytesAt(const std::string& path, std::size_t at, std::size_t count) {
    const Bytes bytes = readBytes(path);
    // A file too short gives an empty string: 16 bytes at 392 need a length of at least 408.
    if (bytes.size() < at + count) return {};
    return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + count));
}

// VirtualBox knows a disk by its creation UUID (at 392 in the header).
std::string vdiUuid(const TempFolder&, const std::string& image) { return bytesAt(image, 392, 16); }

// A VHD's UUID, at 68 in the footer at the end (and, in a dynamic VHD, in its copy at the start).
std::string vhdUuids(const TempFolder&, const std::string& image) {
    const std::size_t length = readBytes(image).size();
    // In a file of 1049088 bytes the footer starts at 1048576 and its UUID at 1048644. A fixed VHD
    // has no copy at the start; there the first half is bytes 68 to 83 of the disk itself.
    return bytesAt(image, 68, 16) + bytesAt(image, length - 512 + 68, 16);
}

// The descriptor of a monolithic sparse VMDK, with the CID that every writer changes masked.
std::string vmdkDescriptor(const TempFolder&, const std::string& image) {
    std::string text = bytesAt(image, 512, 10 * 512);
    // The descriptor is padded with zero bytes, so the text ends at the first one.
    text = text.substr(0, text.find('\0'));
    // The newline in the pattern keeps it off the parentCID line, which stays in the comparison.
    return std::regex_replace(text, std::regex("\\nCID=[0-9a-f]+"), "\nCID=*");
}

// The snapshot list, the backing file's name and the backing file's bytes.
std::string qcow2Own(const TempFolder& folder, const std::string& image) {
    std::string info = mustRunTool(folder.path, {"qemu-img", "info", "-U", "--output=json", image});
    // The image's own length grows with what is written; its name for the backing file does not.
    info = std::regex_replace(info, std::regex("\"(actual-size|dirty-flag)\": [^,\\n]*"), "");
    const std::string snapshots = mustRunTool(folder.path, {"qemu-img", "snapshot", "-U", "-l", image});
    // Only overBackingFile makes base.qcow2; for the snapshot row this part is empty.
    const Bytes backing = fileExists(folder / "base.qcow2") ? readBytes(folder / "base.qcow2") : Bytes{};
    return info + snapshots + std::string(backing.begin(), backing.end());
}

std::string nothingOwn(const TempFolder&, const std::string&) { return {}; }

using Make = std::function<void(const TempFolder&, const std::string&, const std::string&)>;

Make converted(std::vector<std::string> options) {
    // The options are captured by value, because the function outlives this call in the table.
    // They go before the two paths, as qemu-img takes the last name for the output.
    return [options](const TempFolder& folder, const std::string& raw, const std::string& image) {
        std::vector<std::string> command{"qemu-img", "convert", "-f", "raw"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(raw);
        command.push_back(image);
        mustRunTool(folder.path, command);
    };
}

void withSnapshot(const TempFolder& folder, const std::string& raw, const std::string& image) {
    converted({"-O", "qcow2"})(folder, raw, image);
    // Taken after the conversion, the snapshot shares the image's clusters, so a write has to put
    // changed data elsewhere to leave it intact.
    mustRunTool(folder.path, {"qemu-img", "snapshot", "-c", "before", image});
}

void overBackingFile(const TempFolder& folder, const std::string& raw, const std::string& image) {
    mustRunTool(folder.path, {"qemu-img", "convert", "-f", "raw", "-O", "qcow2", raw, folder / "base.qcow2"});
    // The new image holds no data yet and reads through to the base. The relative name is looked
    // up beside the image, so the image must lie in this folder, and a folder has room for one
    // such pair.
    mustRunTool(folder.path, {"qemu-img", "create", "-q", "-f", "qcow2", "-F", "qcow2", "-b", "base.qcow2", image});
}

}  // namespace

const std::vector<QemuFormat>& qemuFormats() {
    // Built at the first call and kept until the program ends, so references to its rows stay
    // valid. force_size=on keeps the disk's exact size, where the VHD driver would otherwise round
    // it to a disk geometry.
    static const std::vector<QemuFormat> table = {
        {"Raw", "raw", "raw", converted({"-O", "raw"}), false, nothingOwn},
        {"FixedVhd", "fixed VHD", "vpc", converted({"-O", "vpc", "-o", "subformat=fixed,force_size=on"}), false, vhdUuids},
        {"DynamicVhd", "dynamic VHD", "vpc", converted({"-O", "vpc", "-o", "force_size=on"}), false, vhdUuids},
        {"Vdi", "VDI", "vdi", converted({"-O", "vdi"}), true, vdiUuid},
        {"Vmdk", "VMDK", "vmdk", converted({"-O", "vmdk"}), true, vmdkDescriptor},
        {"Qcow2WithASnapshot", "qcow2", "qcow2", withSnapshot, true, qcow2Own},
        {"Qcow2OverABackingFile", "qcow2", "qcow2", overBackingFile, true, qcow2Own},
        {"Vhdx", "VHDX", "vhdx", converted({"-O", "vhdx"}), true, nothingOwn},
        {"Qed", "QED", "qed", converted({"-O", "qed"}), true, nothingOwn},
        {"Parallels", "Parallels", "parallels", converted({"-O", "parallels"}), true, nothingOwn},
    };
    return table;
}

const QemuFormat& qemuFormat(const std::string& name) {
    for (const QemuFormat& format : qemuFormats()) {
        if (name == format.name) return format;
    }
    throw std::invalid_argument("no format " + name);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QemuFormat.
void PrintTo(const QemuFormat& format, std::ostream* out) { *out << format.name; }

}  // namespace kedro::testing

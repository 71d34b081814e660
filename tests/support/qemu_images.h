// The formats qemu-img writes, each made from a raw disk, with what the format holds of its
// own that a write into the disk must leave as it was.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "support/process.h"

namespace kedro::testing {

bool qemuToolsInstalled();
// Runs a tool by name from the PATH in `folder`; its output, a failure added when it fails.
std::string mustRunTool(const std::string& folder, const std::vector<std::string>& command);

struct QemuFormat {
    const char* name;
    std::string shownAs;  // as the "  Disk image:" line names it
    std::string driver;   // qemu-img's name for it
    // Makes `image` (in `folder`) from the raw disk `raw`.
    std::function<void(const TempFolder& folder, const std::string& raw, const std::string& image)> make;
    bool checked;  // qemu-img check knows the format
    // The format's own data: UUIDs, the VMDK descriptor but for its CID, the qcow2 snapshot
    // list and backing file with the backing file's bytes.
    std::function<std::string(const TempFolder& folder, const std::string& image)> ownData;
};

// raw, fixed and dynamic VHD, VDI, VMDK, qcow2 with a snapshot and over a backing file
// (base.qcow2 beside the image), VHDX, QED and Parallels.
const std::vector<QemuFormat>& qemuFormats();
const QemuFormat& qemuFormat(const std::string& name);
// A test over the table is named by the row.
void PrintTo(const QemuFormat& format, std::ostream* out);

// The disk that `image` in `driver` holds, as a raw file at `raw`.
void convertToRaw(const TempFolder& folder, const std::string& driver, const std::string& image, const std::string& raw);

}  // namespace kedro::testing

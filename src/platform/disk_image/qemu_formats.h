// The formats QEMU writes, as the system serves them: a block device through qemu-nbd, and
// qemu-img's check of the container. The Linux side is platform/linux/qemu_tools.*.
#pragma once

#include <memory>
#include <string>

#include "platform/disk_image/block_device.h"
#include "platform/disk_image/error_numbers.h"

namespace kedro {

// qemu-img check's verdict on a container, as values; the words for the user are made
// above (cli/image_words.h).
struct QemuCheck {
    bool damaged = false;  // corruption, or data past the file's end; leaked clusters are none
    std::string missingBackingFile;  // the backing file as the image names it, where it cannot be opened
    // What was found, as values: errors (corruptions and check errors, `errors` of them, 0
    // where qemu-img gave no count), a check that could not finish, an image qemu-img could
    // not open, or the backing file missing.
    enum class Finding { None, Errors, CheckUnfinished, NotOpened, BackingFileMissing } finding = Finding::None;
    long long errors = 0;
};

// A library the formats need that could not be loaded, as values: the name it was opened by
// (libnbd.so.0) and the loader's own words for the failure.
struct MissingLibrary {
    std::string soname;
    std::string reason;
};

class QemuFormats {
public:
    virtual ~QemuFormats() = default;
    // The first of qemu-nbd and, where `checking`, qemu-img that is not installed; empty
    // when they are.
    virtual std::string missingProgram(bool checking) const = 0;
    // The disk inside the image at `imagePath`, read with QEMU's block `driver`: 0, or ENOENT
    // where qemu-nbd is not installed, ELIBACC where libnbd cannot be loaded (libraryRefusal()
    // tells the loader's words), EIO where qemu-nbd could not open the image, or another
    // error number.
    virtual int open(const std::string& imagePath, const std::string& driver, bool readOnly,
                     std::unique_ptr<BlockDevice>& device) = 0;
    // qemu-img check on the image, QEMU's own locking off: 0 with the verdict, or ENOENT where
    // qemu-img is not installed, or another error number where it could not be run.
    virtual int check(const std::string& imagePath, const std::string& driver, QemuCheck& result) = 0;
    // libnbd, where it could not be loaded (ELIBACC): the values a refusal is worded from.
    virtual MissingLibrary missingLibrary() const = 0;
};

class SystemCalls;
// The system's own, making its calls through `calls`.
std::unique_ptr<QemuFormats> systemQemuFormats(SystemCalls& calls);

// Whether a run checks a container of `driver` before it writes it: qcow2, VMDK, VHDX, QED
// and Parallels.
bool checkedBeforeWriting(const std::string& driver);

}  // namespace kedro

// The formats QEMU writes, served by its own programs: qemu-nbd behind the block device,
// qemu-img for the check of a container. Both are started by this process and end with it.
#pragma once

#include "platform/disk_image/qemu_formats.h"
#include "platform/linux/system_calls.h"

namespace kedro {

class QemuTools final : public QemuFormats {
public:
    explicit QemuTools(SystemCalls& calls) : calls_(calls) {}

    std::string missingProgram(bool checking) const override;
    int open(const std::string& imagePath, const std::string& driver, bool readOnly,
             std::unique_ptr<BlockDevice>& device) override;
    int check(const std::string& imagePath, const std::string& driver, QemuCheck& result) override;
    MissingLibrary missingLibrary() const override;

private:
    SystemCalls& calls_;
};

// What qemu-img check found, from its exit status and what it wrote (`output`, its JSON
// after any words on standard error): 0 no errors, 2 corruption, 3 leaked clusters only,
// 63 no check for this format, 1 where it could not open the image or finish. For 1,
// `infoOpened` tells whether qemu-img info (which leaves the backing file closed) opened it,
// `backingFile` the backing file it names, and `backingReadable` whether that can be read.
struct CheckFindings {
    int status = 0;
    std::string output;
    bool infoOpened = false;
    std::string backingFile;
    bool backingReadable = false;
};
QemuCheck checkVerdict(const CheckFindings& found);
// The string value of `key` in a JSON object's text; empty when it has none.
std::string jsonString(const std::string& json, const std::string& key);

}  // namespace kedro

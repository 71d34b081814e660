#include "platform/disk_image/image_messages.h"

namespace kedro {

bool checkedBeforeWriting(const std::string& driver) {
    return driver == "qcow2" || driver == "vmdk" || driver == "vhdx" || driver == "qed" || driver == "parallels";
}

std::string damagedContainerRefusal(const std::string& imagePath, const std::string& formatName, const QemuCheck& check) {
    if (!check.missingBackingFile.empty()) {
        return "\a\n  ERROR: Disk image " + imagePath + " needs its backing file " + check.missingBackingFile +
               ", which cannot be opened.\n\n";
    }
    if (!check.damaged) return {};
    return "\a\n  ERROR: Disk image " + imagePath + " is damaged as a " + formatName + " image (" + check.reason +
           "); repair it with qemu-img check -r first.\n\n";
}

std::string openElsewhereRefusal(const std::string& imagePath, const OtherOpener& who) {
    if (who.program.empty() || who.process == 0) {
        return "\a\n  ERROR: Disk image " + imagePath + " is open in another program; close it there first!\n\n";
    }
    return "\a\n  ERROR: Disk image " + imagePath + " is open in " + who.program + " (process " +
           std::to_string(who.process) + "); close it there first!\n\n";
}

}  // namespace kedro

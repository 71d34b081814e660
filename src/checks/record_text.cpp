/*
 * Builds the text that shows type strings and loader levels, escaping the bytes of the type string
 * on the way.
 */
#include "checks/record_text.h"

#include <cstdio>

namespace kedro {

std::string quotedTypeString(const InfoRecord& info) {
    const std::uint8_t* text = info.loaderTypeString();
    std::string shown = "\"";
    // Ends at the first zero byte or at the field's full size, so a string that fills its field is
    // not read past its end.
    for (std::size_t i = 0; i < InfoRecord::kLoaderTypeStringSize && text[i] != 0; ++i) {
        const std::uint8_t byte = text[i];
        if (byte == '\\') {
            shown += "\\\\";
        } else if (byte < 0x20 || byte > 0x7E) {
            char escaped[8];
            // Byte 0x1B becomes \x1b: four characters and the ending zero.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            shown += escaped;
        } else {
            shown += static_cast<char>(byte);
        }
    }
    return shown + "\"";
}

std::string typesAndLevelsText(const SwapJob& job) {
    const std::string serverLevel = job.serverHasVersion ? std::to_string(job.serverVersion.loaderLevel()) : "none";
    return "  Loader file: type " + quotedTypeString(job.loaderInfo) + ", level " +
           std::to_string(job.loaderVersion.loaderLevel()) + "\n  Server file: type " +
           quotedTypeString(job.serverInfo) + ", level " + serverLevel + "\n";
}

}  // namespace kedro

/*
 * Reads the records of the files named after --info and reports them, changing none of them.
 * inspectFiles turns the arguments into platform paths, has the disk image made ready if there is
 * one, gathers a FileFacts for each path through factsOf, and only then formats the results. The
 * small helpers above it work on facts already gathered: one group builds aligned text for a
 * person, the other builds JSON by hand. Both groups leave out or mark what the facts lack, and
 * neither touches the platform.
 */
#include "cli/inspection.h"

#include <cstdio>

#include "cli/file_facts.h"
#include "cli/image_words.h"
#include "cli/run_sequence.h"
#include "cli/shown_text.h"
#include "checks/record_text.h"

namespace kedro {

namespace {

std::string decimal(std::uint32_t value) { return std::to_string(value); }

// Gives both notations, so 4096 reads "4096 (0x1000)". The buffer needs at most 11 characters:
// "0x", eight digits and the terminator.
std::string position(std::uint32_t value) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", value);
    return decimal(value) + " (" + hex + ")";
}

// For fields where zero means that nothing is recorded, rather than a place at the start of the
// file.
std::string optionalPosition(std::uint32_t value) { return value == 0 ? "0 (none)" : position(value); }

std::string versionText(std::uint32_t major, std::uint32_t minor, std::uint32_t revision) {
    return decimal(major) + "." + decimal(minor) + "." + decimal(revision);
}

// ---- As text, for a person.

std::string line(const std::string& label, const std::string& value) {
    std::string text = "    " + label + ":";
    // Pads so that values start in one column: "    Kind:" has 9 characters and grows to 26. A
    // label that already fills the column still gets one space.
    text.resize(std::max<std::size_t>(text.size() + 1, 26), ' ');
    return text + value + "\n";
}

// The count is the links walked before the end was met, so for a broken chain it tells how far the
// walk got.
std::string chainText(const ChainWalk& walk) {
    switch (walk.end) {
        case ChainEnd::Loops:
            return decimal(walk.links) + ", then the chain comes back to " + position(walk.position) + " (it loops)";
        case ChainEnd::Unreadable:
            return decimal(walk.links) + ", then the chain points past the end of the file at " + position(walk.position);
        default: return decimal(walk.links);
    }
}

std::string osImageText(const InfoRecord& info, const OsImageFacts& os) {
    std::string text = line("OS image position", position(info.osImageOffset()));
    // Without a readable header, the fields below are left out instead of being shown as missing
    // or zero.
    if (!os.unreadable.empty()) return text + line("OS image header", "cannot be read: " + os.unreadable);
    text += line("OS image signature", os.signature ? "found" : "missing");
    // versionBlock counts from the start of the OS image, so the image's offset is added to give a
    // place in the file: 0x1000 and 0x20 show as 4128 (0x1020).
    text += line("OS version block",
                 os.versionBlock ? versionText(os.osMajor, os.osMinor, os.osRevision) + " at " +
                                       position(info.osImageOffset() + static_cast<std::uint32_t>(*os.versionBlock))
                                 : "none");
    text += line("relocOffset1", optionalPosition(info.relocOffset1()));
    text += line("relocOffset2", optionalPosition(info.relocOffset2()));
    text += line("Link chain head", optionalPosition(info.linkChainHead()));
    return text + line("Link nodes", chainText(os.chain));
}

std::string factsText(const FileFacts& facts) {
    std::string text = "\n  File: " + shownName(facts.path) + "\n" + line("Kind", facts.verdict);
    // Everything further down comes from the info record; without it the verdict is the whole
    // report.
    if (!facts.info) return text;
    const InfoRecord& info = *facts.info;
    text += line("Loader type", quotedTypeString(info));
    text += line("Swap format", position(info.swapFormat()));
    const std::optional<VersionRecord>& version = facts.version;
    text += line("Version record", version ? versionText(version->major(), version->minor(), version->revision()) +
                                                 ", loader level " + decimal(version->loaderLevel())
                                           : "none");
    return facts.osImage ? text + osImageText(info, *facts.osImage) : text;
}

// ---- As JSON, for a program.

std::string field(const char* name, const std::string& value) { return jsonString(name) + ": " + value; }

std::string numberOrNull(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "null"; }

std::string infoJson(const InfoRecord& info) {
    const std::uint8_t* type = info.loaderTypeString();
    // The type field may fill all its bytes with no terminating zero, so the scan is bounded by
    // its size and the string is built from pointer and length.
    std::size_t typeLength = 0;
    while (typeLength < InfoRecord::kLoaderTypeStringSize && type[typeLength] != 0) ++typeLength;
    return "{" + field("osImageOffset", decimal(info.osImageOffset())) + ", " +
           field("relocOffset1", decimal(info.relocOffset1())) + ", " + field("plainValue1", decimal(info.plainValue1())) +
           ", " + field("relocOffset2", decimal(info.relocOffset2())) + ", " +
           field("plainValue2", decimal(info.plainValue2())) + ", " + field("swapFormat", decimal(info.swapFormat())) +
           ", " + field("linkChainHead", decimal(info.linkChainHead())) + ", " +
           field("loaderTypeString", jsonString({reinterpret_cast<const char*>(type), typeLength})) + "}";
}

std::string versionJson(const VersionRecord& version) {
    return "{" + field("major", decimal(version.major())) + ", " + field("minor", decimal(version.minor())) + ", " +
           field("revision", decimal(version.revision())) + ", " + field("loaderLevel", decimal(version.loaderLevel())) +
           "}";
}

std::string factsJson(const FileFacts& facts) {
    // An OS image may be present but unreadable. Its position is then still given, while linkCount
    // is null, which keeps "not known" apart from a count of 0.
    const bool osImageRead = facts.osImage && facts.osImage->unreadable.empty();
    // Dereferences info whenever osImage is set, so factsOf must never give an OS image without an
    // info record.
    const std::optional<std::int64_t> osImagePosition =
        facts.osImage ? std::optional<std::int64_t>(facts.info->osImageOffset()) : std::nullopt;
    const std::optional<std::int64_t> linkCount =
        osImageRead ? std::optional<std::int64_t>(facts.osImage->chain.links) : std::nullopt;
    return "{" + field("path", jsonString(facts.path)) + ", " + field("kind", jsonString(facts.kind)) + ", " +
           field("verdict", jsonString(facts.verdict)) + ", " +
           field("length", numberOrNull(facts.length ? std::optional<std::int64_t>(*facts.length) : std::nullopt)) +
           ", " + field("info", facts.info ? infoJson(*facts.info) : "null") + ", " +
           field("version", facts.version ? versionJson(*facts.version) : "null") + ", " +
           field("osImagePosition", numberOrNull(osImagePosition)) + ", " + field("linkCount", numberOrNull(linkCount)) +
           "}";
}

}  // namespace

int inspectFiles(Platform& platform, Console& console, const std::vector<std::string>& arguments, ImageSession* image) {
    // Only the first argument can be the switch; a later "--json" is taken as a path.
    const bool json = !arguments.empty() && arguments[0] == "--json";
    const std::vector<std::string> paths(arguments.begin() + (json ? 1 : 0), arguments.end());
    // The document is all that goes to standard output: the rest goes to standard error.
    const auto say = [&console, json](const std::string& text) {
        json ? console.writeError(text) : console.writeText(text);
    };
    if (!json) say(bannerText());
    if (paths.empty()) {
        say(std::string("\a\n  ERROR: --info needs at least one file\n\n") + kOptionsHint);
        return 1;
    }
    std::vector<std::string> held;
    for (const std::string& path : paths) held.push_back(platform.commandLinePath(path));
    // Must come before the first file is read. What the image reports is printed even when
    // preparing fails, so the reason is seen before the run ends with 1.
    if (image) {
        ImageReports said;
        const int error = image->prepare(held, said);
        say(wordsOf(said));
        if (error != 0) return 1;
    }

    std::vector<FileFacts> files;
    bool allRecognised = true;
    for (const std::string& path : held) {
        files.push_back(factsOf(platform, path));
        // A chain that loops or runs past the end would fail an exchange: the file is not sound.
        const auto& os = files.back().osImage;
        const bool chainBroken = os && (os->chain.end == ChainEnd::Loops || os->chain.end == ChainEnd::Unreadable);
        // The file's facts are gathered before this test, so one bad file lowers the status but
        // the remaining files are still reported.
        allRecognised = allRecognised && files.back().recognised && !chainBroken;
    }
    std::string shown = json ? "{\"files\": [\n" : "";
    for (std::size_t i = 0; i < files.size(); ++i) {
        // Every entry but the last is followed by a comma, as JSON allows no trailing one.
        shown += json ? "  " + factsJson(files[i]) + (i + 1 < files.size() ? ",\n" : "\n") : factsText(files[i]);
    }
    console.writeText(shown + (json ? "]}\n" : "\n"));
    return allRecognised ? 0 : 1;
}

}  // namespace kedro

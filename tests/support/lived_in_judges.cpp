// The judges of a lived-in volume after a run: what mtools and fsck.fat see of it, held
// against the snapshot taken before.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/dosbox.h"
#include "support/lived_in_tools.h"
#include "support/lived_in_volume.h"

namespace kedro::testing {

using namespace lived_in;

// Reads the volume twice over, through mtools for files, entries and attributes and through the
// raw FAT bytes for the rest. The constructor's snapshot and exchangeProblems both come here, so
// two states differ only where the image does.
VolumeState LivedInVolume::state() const {
    VolumeState s;
    const std::string out = folder / "copied-out";
    // A call that threw midway leaves its copies behind, and they would count as files of the
    // volume.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    must({"mcopy", "-s", "-n", "-i", mtoolsImage(*this), "::/*", out + "/"});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        const std::string name = std::filesystem::relative(entry.path(), out).string();
        if (entry.is_directory()) {
            // The trailing slash keeps a folder apart from a file of the same name, and lets an
            // empty folder that vanishes show up as a missing key.
            s.files[name + "/"] = {};
        } else {
            s.files[name] = readBytes(entry.path().string());
        }
    }
    std::filesystem::remove_all(out);

    // "SERVER~1 INI      1500 1996-03-14   9:26  Server settings.ini", under "Directory for ::/VXSERVER".
    std::istringstream listing(must({"mdir", "-/", "-a", "-i", mtoolsImage(*this), "::/"}));
    std::string folderName;
    for (std::string line; std::getline(listing, line);) {
        if (line.rfind("Directory for ", 0) == 0) folderName = line.substr(14);
        // An entry line has the name in columns 0 to 7, a blank at 8 and the extension in 9 to 11;
        // the length is tested first so that line[8] exists. The example above is stored under
        // "::/VXSERVER SERVER~1 INI", with the rest of its line, from the size on, as the value.
        if (line.size() < 13 || line[0] == ' ' || line[8] != ' ' || line.rfind("Directory", 0) == 0 ||
            line.rfind("Total", 0) == 0)
            continue;
        s.entries[folderName + " " + line.substr(0, 12)] = line.substr(12);
    }
    std::istringstream shown(must({"mattrib", "-/", "-i", mtoolsImage(*this), "::/"}));
    for (std::string line; std::getline(shown, line);) {
        const std::size_t at = line.find("::/");
        if (at != std::string::npos) s.attributes[line.substr(at)] = line.substr(0, at);
    }
    // "C:\VXSERVER\SERVER.EXE" is cut after its last backslash and becomes "VXSERVER/"; a server
    // in the root gives "C:\" and then an empty path, which mtoolsPath turns into "::/".
    const std::string home = inVolume(serverPath.substr(0, serverPath.rfind('\\') + 1));
    s.namesInFolder = filesListed(must({"mdir", "-a", "-i", mtoolsImage(*this), mtoolsPath(home)}));
    // Sorted, so that the order of the folder's slots does not matter in a comparison.
    std::sort(s.namesInFolder.begin(), s.namesInFolder.end());

    const FatBytes now = fat();
    s.badClusters = now.badClusters();
    s.bootSector = peek(image.path, volume.offset(), 512);
    s.reservedLinks[0] = now.link(0);
    s.reservedLinks[1] = now.link(1);
    for (unsigned copy = 0; copy < now.fatCount(); ++copy) {
        // With mirroring on the list stays empty, and comparing two states then finds nothing
        // here.
        if (!now.mirrored() && copy != now.activeFat())
            s.inactiveFats.push_back(peek(image.path, now.fatOffset(copy), now.fatLength()));
    }
    return s;
}

// Judges fsck.fat by its text as well as its status: a line that is not expected is a problem even
// where the tool reports success. All changes are made to a copy, so the image stays as the run
// left it.
std::string fsckProblems(const LivedInVolume& v) {
    // fsck.fat reads a volume from its first byte; with mirroring off it would compare the
    // FATs, so the active one is copied over the others first.
    const std::string copy = v.folder / "checked-volume";
    {
        const Bytes bytes = peek(v.image.path, v.volume.offset(), std::size_t{v.volume.sectors} * 512);
        // The stream is a temporary, closed at the end of this statement, so the copy is complete
        // before FatBytes and the tool read it.
        std::ofstream(copy, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // The copy begins with the volume's boot sector, hence offset 0 where the image needs
    // volume.offset().
    const FatBytes fat(copy, 0);
    if (!fat.mirrored()) {
        const Bytes active = peek(copy, fat.fatOffset(fat.activeFat()), fat.fatLength());
        for (unsigned c = 0; c < fat.fatCount(); ++c) poke(copy, fat.fatOffset(c), active);
    }
    const ProcessResult checked = tool({"fsck.fat", "-n", copy});
    std::filesystem::remove(copy);
    // The first line names the tool, the last counts the files; a dirty volume adds its own lines.
    std::istringstream lines(checked.output);
    std::vector<std::string> said;
    for (std::string line; std::getline(lines, line);) said.push_back(line);
    const std::set<std::string> dirtyLines = {"Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.",
                                              " Automatically removing dirty bit.", "", "Leaving filesystem unchanged."};
    // The size test comes first because front() and back() need a line to look at.
    bool other = said.size() < 2 || said.front().rfind("fsck.fat ", 0) != 0 || said.back().find(" files, ") == std::string::npos;
    bool dirty = false;
    // Only the lines between the first and the last; i + 1 < size also holds the loop back when
    // nothing was said, where size - 1 would wrap round.
    for (std::size_t i = 1; i + 1 < said.size(); ++i) {
        if (v.recipe.dirty && dirtyLines.count(said[i]) != 0) {
            dirty = true;
        } else {
            other = true;
        }
    }
    // Status 1 passes only when the recipe set the dirty bit and one of its lines was seen.
    if (!other && (checked.status == 0 || (dirty && checked.status == 1))) return "";
    return "fsck.fat -n (status " + std::to_string(checked.status) + "):\n" + checked.output;
}

// Applies the exchange to the snapshot taken before, then compares the result with the volume now.
// Maps are walked both ways, once for what is lost or changed and once for what is new, and
// problems are gathered rather than ending at the first.
std::string exchangeProblems(const LivedInVolume& v) {
    const VolumeState now = v.state();
    const VolumeState& was = v.before;
    std::string problems;
    const auto problem = [&](const std::string& text) { problems += "  " + text + "\n"; };

    VolumeFiles expected = was.files;
    const std::string server = inVolume(v.serverPath), backup = inVolume(v.backupPath);
    expected[server] = v.newServer;
    expected[backup] = v.serverBytes;
    for (const auto& [name, bytes] : expected) {
        const auto there = now.files.find(name);
        if (there == now.files.end())
            problem(name + " is gone");
        else if (there->second != bytes)
            problem(name + " has other bytes");
    }
    for (const auto& entry : now.files) {
        if (expected.count(entry.first) == 0) problem(entry.first + " is new");
    }

    // Rebuilds the keys that state() makes from mdir's headings: "VXSERVER/SERVER.EXE" gives
    // "::/VXSERVER SERVER   EXE", and a server in the root gives "::/ SERVER   EXE".
    const std::size_t slash = server.rfind('/');
    const std::string folderKey = slash == std::string::npos ? "::/" : "::/" + server.substr(0, slash);
    const std::string serverKey = folderKey + " SERVER   EXE", backupKey = folderKey + " SERVER   OLD";
    std::map<std::string, std::string> entries = was.entries;
    // The new server's date cannot be foretold, so its line is left out of the comparison and only
    // its size is checked further down. The old line moves to SERVER.OLD whole, which demands the
    // same size, date and time there.
    entries.erase(serverKey);
    const auto oldServer = was.entries.find(serverKey);
    if (oldServer == was.entries.end())
        problem("no entry " + serverKey + " before the run");
    else
        entries[backupKey] = oldServer->second;
    for (const auto& [key, line] : entries) {
        const auto there = now.entries.find(key);
        if (there == now.entries.end())
            problem("mdir: " + key + " is gone");
        else if (there->second != line)
            problem("mdir: " + key + " is now [" + there->second + "], was [" + line + "]");
    }
    for (const auto& [key, line] : now.entries) {
        if (entries.count(key) == 0 && key != serverKey) problem("mdir: " + key + " is new [" + line + "]");
    }
    const auto newServer = now.entries.find(serverKey);
    // The blanks on both sides make the whole number match: 9000 is not found in 19000.
    if (newServer == now.entries.end() ||
        newServer->second.find(" " + std::to_string(v.newServer.size()) + " ") == std::string::npos) {
        problem("mdir: SERVER.EXE is not of the new file's size");
    }

    std::map<std::string, std::string> attributes = was.attributes;
    // The server's own flags stay in the map too, so the new SERVER.EXE must carry the same ones
    // as the backup.
    attributes["::/" + backup] = attributes["::/" + server];
    if (now.attributes != attributes) {
        for (const auto& [path, shown] : attributes) {
            const auto there = now.attributes.find(path);
            if (there == now.attributes.end())
                problem("mattrib: " + path + " is gone");
            else if (there->second != shown)
                problem("mattrib: " + path + " is now [" + there->second + "], was [" + shown + "]");
        }
        for (const auto& entry : now.attributes) {
            if (attributes.count(entry.first) == 0) problem("mattrib: " + entry.first + " is new");
        }
    }
    std::vector<std::string> names = was.namesInFolder;
    names.push_back("SERVER.OLD");
    std::sort(names.begin(), names.end());
    if (now.namesInFolder != names) problem("mdir -a lists another set of files in the server's folder");

    if (now.badClusters != was.badClusters) problem("the bad clusters are not those marked before");
    const FatBytes fat = v.fat();
    // A server that is not found needs no message here, as the comparison of files has already
    // reported it.
    if (const auto entry = fat.find(v.serverPath)) {
        for (const std::uint32_t c : fat.chain(entry->firstCluster)) {
            if (was.badClusters.count(c) != 0) problem("SERVER.EXE lies on bad cluster " + std::to_string(c));
        }
    }
    // This takes in the boot sector's dirty bit, so a run that sets or clears it is reported.
    if (now.bootSector != was.bootSector) problem("the boot sector changed");
    if (now.reservedLinks[0] != was.reservedLinks[0] || now.reservedLinks[1] != was.reservedLinks[1])
        problem("FAT[0] or FAT[1] changed");
    if (now.inactiveFats != was.inactiveFats) problem("an inactive FAT was written");
    return problems;
}

}  // namespace kedro::testing

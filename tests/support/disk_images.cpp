/*
 * Builds disk images for the tests by running the usual command line tools, and looks into them
 * the same way. A maker function creates an empty file of the right size, has sfdisk write the
 * partition table if there is one, and formats each file system at its place. The DiskImage it
 * returns lists the volumes by sector, and the functions for files, names and attributes turn such
 * a volume into a byte offset for mtools. The disk's layout is therefore stated twice, in the
 * sfdisk script and in the volume list, and the two have to agree.
 */
#include "support/disk_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/process.h"

namespace kedro::testing {

ConfinedMtools::ConfinedMtools() {
    // mkdtemp writes the folder's real name over the X's, so it needs a string of its own that it
    // may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "kedro-mtools-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for mtools");
    home_ = pattern;
    // The empty settings file is in place before confineTo is given the folder.
    std::ofstream(home_ + "/" + kSettingsFile).close();
    confineTo(home_);
}

ConfinedMtools::~ConfinedMtools() { std::filesystem::remove_all(home_); }


namespace {

// Looks in the system folders first, as the sbin ones are often not in a user's PATH. A tool found
// in none of them comes back as its bare name, and the two checks for installed tools rely on
// that.
std::string tool(const std::string& name) {
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(folder + name)) return folder + name;
    }
    return name;
}

// The tool's messages come back with its output, to show when it fails.
ProcessResult runTool(const std::string& name, const std::vector<std::string>& arguments, const std::string& input = "",
                      bool errorsInOutput = true) {
    ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
    ProcessOptions options;
    // Turned off by namesIn and attributesOf, which take the output apart and would read a message
    // as a name or an attribute.
    options.errorsInOutput = errorsInOutput;
    return runProcess(tool(name), arguments, std::filesystem::temp_directory_path().string(), input, options);
}

// A failed assertion leaves only this function. The test is marked as failed, but the caller goes
// on with its next step.
void mustRun(const std::string& name, const std::vector<std::string>& arguments, const std::string& input = "") {
    const ProcessResult result = runTool(name, arguments, input);
    ASSERT_EQ(result.status, 0) << name << " failed: " << result.output;
}

std::string imageArgument(const DiskImage& image, const Volume& volume) {
    // mtools takes a byte offset behind "@@": a volume at sector 2048 becomes path@@1048576.
    return image.path + "@@" + std::to_string(volume.offset());
}

std::string mtoolsName(const std::string& dosPath) {
    // Drops the drive letter and colon, so the path must have them: "C:\\GAMES\\X" becomes
    // "::/GAMES/X", where "::" is the image given with -i.
    std::string name = dosPath.substr(2);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    return "::" + name;
}

void formatVolume(const std::string& path, const Volume& volume, const std::string& bits) {
    // One sector per cluster, so that even the small volumes have the clusters their type needs.
    std::vector<std::string> arguments = {"-F", bits, "-s", "1", "--offset", std::to_string(volume.firstSector)};
    // mkfs.fat counts the size in blocks of 1024 bytes but the offset in sectors, so only the size
    // is halved: 32768 sectors are 16384 blocks.
    arguments.insert(arguments.end(), {path, std::to_string(volume.sectors / 2)});
    mustRun("mkfs.fat", arguments);
}

}  // namespace

bool toolsForImagesInstalled() {
    for (const char* name : {"mkfs.fat", "sfdisk", "fsck.fat", "mcopy"}) {
        if (tool(name) == name) return false;
    }
    return true;
}

bool mkfsExt4Installed() { return tool("mkfs.ext4") != "mkfs.ext4"; }

Bytes readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The size of 1440 blocks is 2880 sectors. With -C mkfs.fat creates the file itself and refuses
// one that exists, so the old one is removed first. Both letters stand for the same sectors.
DiskImage makeFloppy(const std::string& path) {
    std::filesystem::remove(path);
    mustRun("mkfs.fat", {"-C", "-F", "12", path, "1440"});
    return DiskImage{path, {{'A', 0, 2880, "FAT12"}, {'C', 0, 2880, "FAT12"}}, ""};
}

DiskImage makeHardDisk(const std::string& path) {
    std::filesystem::remove(path);
    // resize_file needs an existing file. It then grows without data being written, so 80 MiB take
    // little room where the file system supports sparse files.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 80ull << 20);
    mustRun("sfdisk", {"-q", path},
            "label: dos\n"
            "start=2048, size=32768, type=6\n"
            "start=34816, size=110592, type=5\n"
            "start=36864, size=90112, type=c\n"
            "start=145408, size=16384, type=6\n");
    // The extended partition at 34816 is only a container and gets no entry. It ends at 34816 +
    // 110592 = 145408, where the second primary begins.
    const DiskImage image{path, {{'C', 2048, 32768, "FAT16"}, {'D', 36864, 90112, "FAT32"}, {'E', 145408, 16384, "FAT16"}}, ""};
    formatVolume(path, image.volumes[0], "16");
    // FAT32 needs at least 65525 clusters. At one sector per cluster 90112 sectors leave enough
    // after the tables; a much smaller partition would not.
    formatVolume(path, image.volumes[1], "32");
    formatVolume(path, image.volumes[2], "16");
    return image;
}

DiskImage makeHardDiskBehindOtherPartitions(const std::string& path) {
    std::filesystem::remove(path);
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 40ull << 20);
    mustRun("sfdisk", {"-q", path},
            "label: dos\n"
            "start=2048, size=8192, type=83\n"
            "start=10240, size=16384, type=6\n"
            "start=26624, size=36864, type=5\n"
            "start=28672, size=8192, type=83\n"
            "start=38912, size=16384, type=6\n"
            "start=63488, size=16384, type=6\n");
    // The two partitions of type 83 take no drive letter, so C: starts at 10240 and D: is the
    // second logical partition, not the first.
    const DiskImage image{path, {{'C', 10240, 16384, "FAT16"}, {'D', 38912, 16384, "FAT16"}, {'E', 63488, 16384, "FAT16"}}, ""};
    for (const Volume& volume : image.volumes) formatVolume(path, volume, "16");
    return image;
}

// Nothing compares `formats` or `volumes` with `layout`. A format whose sectors do not match its
// partition is written where it says, over whatever is there.
DiskImage makeDisk(const std::string& path, unsigned megabytes, const std::string& layout, const std::vector<Format>& formats,
                   std::vector<Volume> volumes) {
    std::filesystem::remove(path);
    std::ofstream(path).close();
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(megabytes) << 20);
    mustRun("sfdisk", {"-q", path}, layout);
    for (const Format& format : formats) {
        if (format.as == "ext4") {
            // mkfs.ext4 takes its offset in bytes, unlike mkfs.fat, and its size in KiB through
            // the "k".
            mustRun("mkfs.ext4", {"-q", "-F", "-E", "offset=" + std::to_string(format.firstSector * 512), path,
                                  std::to_string(format.sectors / 2) + "k"});
        } else {
            // formatVolume uses only the sectors of this volume, so the letter does not matter.
            // substr(3) cuts "FAT32" down to "32".
            formatVolume(path, Volume{'C', format.firstSector, format.sectors, format.as}, format.as.substr(3));
        }
    }
    return DiskImage{path, std::move(volumes), ""};
}

DiskImage makeSmallHardDisk(const std::string& path) {
    const DiskGeometry& g = kSmallHardDiskGeometry;
    // 64 * 16 * 32 gives 32768 sectors. A MiB has 2048 of them, so the shift by 11 makes 16 MiB,
    // and 30720 sectors are left for the volume.
    const unsigned long long sectors = 1ull * g.cylinders * g.heads * g.sectorsPerTrack;
    const unsigned megabytes = static_cast<unsigned>(sectors >> 11);
    // The script gives no size, so sfdisk lets the partition run to the end of the disk, which is
    // what the sector counts beside it assume.
    return makeDisk(path, megabytes, "label: dos\nstart=2048, type=6\n", {{2048, sectors - 2048, "FAT16"}},
                    {{'C', 2048, sectors - 2048, "FAT16"}});
}

// The volume starts 1 MiB into the disk, so `diskMiB` has to be larger than `volumeMiB` by at
// least one.
DiskImage makeDiskWithOneVolume(const std::string& path, const std::string& bits, unsigned diskMiB, unsigned volumeMiB) {
    std::filesystem::remove(path);
    std::ofstream(path).close();
    std::filesystem::resize_file(path, std::uintmax_t{diskMiB} << 20);
    const unsigned long long sectors = std::uint64_t{volumeMiB} << 11;
    mustRun("sfdisk", {"-q", path},
            "label: dos\nstart=2048, size=" + std::to_string(sectors) + ", type=" + (bits == "32" ? "c" : "6") + "\n");
    const DiskImage image{path, {{'C', 2048, sectors, "FAT" + bits}}, ""};
    // Called directly and not through formatVolume, which would force one sector per cluster.
    mustRun("mkfs.fat", {"-F", bits, "--offset", "2048", path, std::to_string(sectors / 2)});
    return image;
}

DiskImage makeFixedVhd(const DiskImage& disk, const std::string& path, Bytes* footerOut) {
    std::filesystem::copy_file(disk.path, path, std::filesystem::copy_options::overwrite_existing);
    // The footer of a fixed VHD, as Virtual PC writes it: the cookie, the version, no
    // dynamic header, the disk's size twice, disk type 2, a unique id, and the checksum.
    Bytes footer(512, 0);
    const std::string cookie = "conectix";
    std::copy(cookie.begin(), cookie.end(), footer.begin());
    const auto putBigEndian = [&](std::size_t at, std::uint64_t value, std::size_t count) {
        // The highest byte goes first: the value 2 in four bytes is written as 00 00 00 02.
        for (std::size_t i = 0; i < count; ++i) footer[at + i] = static_cast<std::uint8_t>(value >> (8 * (count - 1 - i)));
    };
    // Taken before the footer is appended, so it is the size of the disk alone.
    const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    putBigEndian(8, 2, 4);                      // features: reserved bit set
    putBigEndian(12, 0x00010000, 4);            // version 1.0
    putBigEndian(16, 0xFFFFFFFFFFFFFFFFull, 8);  // no dynamic header
    putBigEndian(40, size, 8);
    putBigEndian(48, size, 8);
    putBigEndian(60, 2, 4);
    for (std::size_t i = 0; i < 16; ++i) footer[68 + i] = static_cast<std::uint8_t>(0xA5 + i);
    std::uint32_t sum = 0;
    // The sum runs while the checksum's own four bytes are still zero, and its complement is
    // stored afterwards. A field set after this point would make the checksum wrong.
    for (const std::uint8_t byte : footer) sum += byte;
    putBigEndian(64, static_cast<std::uint32_t>(~sum), 4);
    // The footer goes behind the data, so the volumes keep their sectors and the list copied from
    // `disk` still holds.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(reinterpret_cast<const char*>(footer.data()), 512);
    out.close();
    if (footerOut) *footerOut = footer;
    DiskImage vhd = disk;
    vhd.path = path;
    vhd.kind = "fixed VHD";
    return vhd;
}

void putFile(const DiskImage& image, const Volume& volume, const std::string& dosPath, const Bytes& bytes) {
    const std::string name = mtoolsName(dosPath);
    // The search starts behind the leading "::/". For "::/GAMES/SUB/X" it makes "::/GAMES" and
    // then "::/GAMES/SUB"; for "::/X" it makes nothing.
    for (std::size_t slash = name.find('/', 3); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        // The result is not looked at, as the folder may be there already. If one is really
        // missing, the mcopy below fails and says so.
        runTool("mmd", {"-D", "s", "-i", imageArgument(image, volume), name.substr(0, slash)});
    }
    // The process id keeps test programs that run side by side from using the same file.
    const std::string local = std::filesystem::temp_directory_path().string() + "/kedro-put-" + std::to_string(::getpid());
    ASSERT_TRUE(samples::writeFile(local, bytes));
    // "-D o" overwrites a file of that name without asking, so putting a file twice replaces it.
    mustRun("mcopy", {"-D", "o", "-i", imageArgument(image, volume), local, name});
    std::filesystem::remove(local);
}

std::optional<Bytes> fileIn(const DiskImage& image, const Volume& volume, const std::string& dosPath) {
    const std::string local = std::filesystem::temp_directory_path().string() + "/kedro-get-" + std::to_string(::getpid());
    std::filesystem::remove(local);
    // Any failure of mcopy gives nullopt, a missing file as much as an image it cannot read.
    if (runTool("mcopy", {"-n", "-i", imageArgument(image, volume), mtoolsName(dosPath), local}).status != 0) {
        return std::nullopt;
    }
    Bytes bytes = readBytes(local);
    std::filesystem::remove(local);
    return bytes;
}

std::vector<std::string> namesIn(const DiskImage& image, const Volume& volume, const std::string& dosFolder) {
    const ProcessResult listing =
        runTool("mdir", {"-b", "-a", "-i", imageArgument(image, volume), mtoolsName(dosFolder)}, "", false);
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < listing.output.size()) {
        const std::size_t end = listing.output.find('\n', start);
        std::string entry = listing.output.substr(start, end - start);
        // Starts one character before the last, to pass over the slash that ends a folder:
        // "::/A/GAMES/" gives "GAMES/" and "::/A/X.EXE" gives "X.EXE". Without any slash, npos + 1
        // is 0 and the entry stays whole.
        const std::size_t slash = entry.rfind('/', entry.size() >= 2 ? entry.size() - 2 : 0);
        if (!entry.empty()) names.push_back(entry.substr(slash + 1));
        // The last line may lack its newline; end + 1 would then wrap to 0 and the loop would
        // begin again.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return names;
}

void setAttributes(const DiskImage& image, const Volume& volume, const std::string& dosPath,
                   const std::vector<std::string>& settings) {
    std::vector<std::string> arguments{"-i", imageArgument(image, volume)};
    arguments.insert(arguments.end(), settings.begin(), settings.end());
    arguments.push_back(mtoolsName(dosPath));
    mustRun("mattrib", arguments);
}

std::string attributesOf(const DiskImage& image, const Volume& volume, const std::string& dosPath) {
    const ProcessResult shown = runTool("mattrib", {"-i", imageArgument(image, volume), mtoolsName(dosPath)}, "", false);
    // "  A  SHR     ::/NAME"
    const auto at = [&](std::size_t i) { return shown.output.size() > i ? shown.output[i] : ' '; };
    // Column 2 holds the archive letter, columns 5 to 7 system, hidden and read-only. A file with
    // archive and read-only gives "A  R".
    return std::string{at(2), at(5), at(6), at(7)};
}

bool volumeIsClean(const DiskImage& image, const Volume& volume) {
    // fsck.fat reads a volume from its first byte: the volume is taken out of the image.
    const std::string local = std::filesystem::temp_directory_path().string() + "/kedro-fsck-" + std::to_string(::getpid());
    {
        std::ifstream in(image.path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(volume.offset()));
        std::ofstream out(local, std::ios::binary | std::ios::trunc);
        std::vector<char> buffer(1 << 20);
        unsigned long long left = volume.sectors * 512;
        // Also ends when the image runs out before the volume does, as `left` would then not reach
        // zero.
        while (left > 0 && in) {
            const auto chunk = static_cast<std::streamsize>(std::min<unsigned long long>(left, buffer.size()));
            in.read(buffer.data(), chunk);
            // Writes what was really read, which in the last round can be less than the chunk
            // asked for.
            out.write(buffer.data(), in.gcount());
            left -= static_cast<unsigned long long>(in.gcount());
        }
    }
    // The block above has closed the copy by now, so its last bytes are on the disk when fsck.fat
    // opens it. With -n it only reports.
    const ProcessResult result = runTool("fsck.fat", {"-n", local});
    std::filesystem::remove(local);
    // Marks the test as failed here, with the tool's own words, even if the caller ignores the
    // result.
    if (result.status != 0) ADD_FAILURE() << "fsck.fat on drive " << volume.letter << ":\n" << result.output;
    return result.status == 0;
}

}  // namespace kedro::testing

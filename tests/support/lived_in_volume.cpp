#include "support/lived_in_volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/dosbox.h"
#include "support/exchange_fixture.h"

namespace kedro::testing {

namespace {

constexpr std::uint32_t kPartitionStart = 2048;
// DOSBox takes a hard disk as cylinders of 16 heads and 32 sectors a track: the disk is whole cylinders.
constexpr std::uint32_t kCylinderSectors = 16 * 32;
// Marked bad: a few among the files to come and a run where the new file would go.
constexpr std::uint32_t kBadClusters[] = {5, 6, 19, 44, 45, 46, 90};

std::uint32_t le16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) { return le16(p) | (le16(p + 2) << 16); }
void put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

Bytes peek(const std::string& path, std::uint64_t offset, std::size_t count) {
    Bytes bytes(count);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::pread(fd, bytes.data(), count, static_cast<off_t>(offset)) != static_cast<ssize_t>(count)) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot read " + path);
    }
    ::close(fd);
    return bytes;
}

void poke(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0 || ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot write " + path);
    }
    ::close(fd);
}

// The field's tools, each from the PATH, with mtools' checks of odd geometries off and no
// settings of the user's.
ProcessResult tool(const std::vector<std::string>& command, const std::string& input = "") {
    ProcessOptions options;
    options.errorsInOutput = true;
    options.environment = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null", "LC_ALL=C",
                           "TZ=UTC"};
    return runProcess("/usr/bin/env", command, std::filesystem::temp_directory_path().string(), input, options);
}

std::string must(const std::vector<std::string>& command, const std::string& input = "") {
    const ProcessResult result = tool(command, input);
    if (result.status != 0) {
        std::string line;
        for (const std::string& word : command) line += word + " ";
        throw std::runtime_error(line + "failed: " + result.output);
    }
    return result.output;
}

// The pattern the image holds before mkfs.fat: it differs from sector to sector, so that a
// cluster read from the wrong place shows.
std::uint8_t patternAt(std::uint64_t offset) {
    const std::uint64_t sector = offset / 512;
    return static_cast<std::uint8_t>((offset * 13 + sector * 71 + 0x5A) ^ (sector >> 8));
}

void fillWithPattern(const std::string& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(1 << 20);
    for (std::uint64_t at = 0; at < bytes; at += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(patternAt(at + i));
        out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), bytes - at)));
    }
    if (!out) throw std::runtime_error("cannot fill " + path);
}

void partition(const std::string& path, std::uint64_t sectors, unsigned bits) {
    const std::string type = bits == 12 ? "1" : bits == 32 ? "c" : sectors < 65536 ? "4" : "6";
    must({"sfdisk", "-q", "--wipe", "never", "--wipe-partitions", "never", path},
         "label: dos\nstart=" + std::to_string(kPartitionStart) + ", size=" + std::to_string(sectors) + ", type=" + type + "\n");
}

void format(const std::string& path, const VolumeRecipe& recipe, std::uint64_t first, std::uint32_t sectors,
            const std::string& badBlocks) {
    std::vector<std::string> command{"mkfs.fat", "-F", std::to_string(recipe.fatBits), "-n", "KEDRODISK", "-i", "1996C0DE"};
    if (recipe.floppyKiB == 0) command.insert(command.end(), {"-s", std::to_string(recipe.sectorsPerCluster)});
    if (recipe.rootEntries != 0) command.insert(command.end(), {"-r", std::to_string(recipe.rootEntries)});
    if (recipe.partitioned) command.insert(command.end(), {"--offset", std::to_string(first), "-g", "16/32"});
    if (!badBlocks.empty()) command.insert(command.end(), {"-l", badBlocks});
    command.insert(command.end(), {path, std::to_string(sectors / 2)});
    must(command);
}

// The volume's end moved in so that it holds exactly `clusters`; the FAT keeps its length.
std::uint32_t trimToClusters(const std::string& path, std::uint64_t offset, const FatBytes& made, std::uint32_t clusters) {
    if (made.clusters() < clusters) throw std::runtime_error("mkfs.fat made too few clusters to trim");
    Bytes boot = peek(path, offset, 512);
    const auto dataStart = static_cast<std::uint32_t>((made.clusterOffset(2) - offset) / 512);
    const std::uint32_t trimmed = dataStart + clusters * boot[13];
    if (le16(&boot[19]) != 0 && trimmed < 65536) {
        put16(&boot[19], trimmed);
    } else {
        put16(&boot[19], 0);
        put32(&boot[32], trimmed);
    }
    poke(path, offset, boot);
    if (made.bits() == 32) {
        poke(path, offset + 512 * le16(&boot[50]), boot);  // the backup boot sector
        for (const std::uint32_t sector : {le16(&boot[48]), le16(&boot[48]) + le16(&boot[50])}) {
            Bytes info = peek(path, offset + 512ull * sector, 512);
            put32(&info[488], le32(&info[488]) - (made.clusters() - clusters));
            poke(path, offset + 512ull * sector, info);
        }
    }
    return trimmed;
}

// FAT32's FSInfo forgets where the next free cluster is, so that the next file is put into
// the first gap, as on a volume that other systems wrote.
void forgetNextFree(const LivedInVolume& v) {
    if (v.recipe.fatBits != 32) return;
    Bytes boot = peek(v.image.path, v.volume.offset(), 512);
    Bytes info = peek(v.image.path, v.volume.offset() + 512ull * le16(&boot[48]), 512);
    put32(&info[492], 0xFFFFFFFF);
    poke(v.image.path, v.volume.offset() + 512ull * le16(&boot[48]), info);
}

void stopMirroring(const std::string& path, std::uint64_t offset) {
    Bytes boot = peek(path, offset, 512);
    put16(&boot[40], 0x80);  // bit 7: mirroring off; bits 0-3: FAT 0 is the active one
    poke(path, offset, boot);
    poke(path, offset + 512ull * le16(&boot[50]), boot);
}

void setDirtyBits(const LivedInVolume& v) {
    const std::uint64_t offset = v.volume.offset();
    Bytes boot = peek(v.image.path, offset, 512);
    boot[v.recipe.fatBits == 32 ? 65 : 37] |= 1;
    poke(v.image.path, offset, boot);
    if (v.recipe.fatBits == 32) poke(v.image.path, offset + 512ull * le16(&boot[50]), boot);
    if (v.recipe.fatBits == 12) return;  // FAT12 keeps no such bit in its FAT
    FatBytes fat = v.fat();
    fat.setLink(1, fat.link(1) & (v.recipe.fatBits == 32 ? ~0x08000000u : ~0x8000u));
}

std::string mtoolsImage(const LivedInVolume& v) { return v.image.path + "@@" + std::to_string(v.volume.offset()); }

std::string mtoolsPath(const std::string& inVolume) { return "::/" + inVolume; }

// A date in the 1990s for the n-th file, in even seconds as FAT keeps them.
std::time_t oldDate(unsigned n) { return 826795560 + static_cast<std::time_t>(n) * (86400 * 9 + 3600 * 5 + 60 * 7 + 2); }

// Files copied in with mcopy, their host copies dated in the past (-m keeps the date).
class Furnisher {
public:
    explicit Furnisher(const LivedInVolume& v) : v_(v), staging_(v.folder / "furnishing") {
        std::filesystem::create_directories(staging_);
    }

    void folder(const std::string& path) { must({"mmd", "-i", mtoolsImage(v_), mtoolsPath(path)}); }

    void file(const std::string& path, const Bytes& bytes) { files({{path, bytes}}); }
    void file(const std::string& path, std::size_t size) { file(path, contentFor(path, size)); }

    // All into one folder by one mcopy, each under its own name.
    void files(const std::vector<std::pair<std::string, Bytes>>& placed) {
        const std::string batch = staging_ + "/" + std::to_string(count_);
        std::filesystem::create_directories(batch);
        std::vector<std::string> command{"mcopy", "-m", "-i", mtoolsImage(v_)};
        for (const auto& [path, bytes] : placed) {
            const std::string host = batch + "/" + path.substr(path.rfind('/') + 1);
            if (!samples::writeFile(host, bytes)) throw std::runtime_error("cannot write " + host);
            struct timespec times[2] = {};
            times[0].tv_sec = times[1].tv_sec = oldDate(count_++);
            ::utimensat(AT_FDCWD, host.c_str(), times, 0);
            command.push_back(host);
        }
        const std::string& last = placed.back().first;
        command.push_back(placed.size() == 1 ? mtoolsPath(last) : mtoolsPath(last.substr(0, last.rfind('/') + 1)));
        must(command);
        std::filesystem::remove_all(batch);
    }

    void remove(const std::string& path) { must({"mdel", "-i", mtoolsImage(v_), mtoolsPath(path)}); }
    void attributes(const std::string& path, const std::vector<std::string>& settings) {
        std::vector<std::string> command{"mattrib", "-i", mtoolsImage(v_)};
        command.insert(command.end(), settings.begin(), settings.end());
        command.push_back(mtoolsPath(path));
        must(command);
    }

    // Empty files with short names take every slot left in the folder.
    void fillSlots(const std::string& folderPath) {
        const std::string dos = "C:\\" + folderPath;
        const std::size_t free = v_.fat().freeSlots(dos);
        std::vector<std::pair<std::string, Bytes>> fillers;
        for (std::size_t i = 0; i < free; ++i) {
            std::string name = std::to_string(i + 1);
            name = "FILL" + std::string(4 - std::min<std::size_t>(4, name.size()), '0') + name + ".DAT";
            fillers.push_back({folderPath + (folderPath.empty() ? "" : "/") + name, {}});
        }
        for (std::size_t from = 0; from < fillers.size(); from += 200) {
            files({fillers.begin() + static_cast<std::ptrdiff_t>(from),
                   fillers.begin() + static_cast<std::ptrdiff_t>(std::min(fillers.size(), from + 200))});
        }
        if (v_.fat().freeSlots(dos) != 0) throw std::runtime_error("the folder " + dos + " still has free slots");
    }

    static Bytes contentFor(const std::string& path, std::size_t size) {
        Bytes bytes(size);
        std::uint8_t seed = 0x31;
        for (const char c : path) seed = static_cast<std::uint8_t>(seed * 31 + static_cast<unsigned char>(c));
        samples::fill(bytes, 0, size, seed);
        return bytes;
    }

private:
    const LivedInVolume& v_;
    std::string staging_;
    unsigned count_ = 0;
};

std::string dosPathOf(const std::string& inVolume) {
    std::string path = "C:\\" + inVolume;
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

std::string inVolume(const std::string& dosPath) {
    std::string path = dosPath.substr(3);
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

// ---- FatBytes

FatBytes::FatBytes(std::string imagePath, std::uint64_t volumeOffset) : path_(std::move(imagePath)), volumeOffset_(volumeOffset) {
    const Bytes boot = readAt(volumeOffset_, 512);
    bytesPerSector_ = le16(&boot[11]);
    sectorsPerCluster_ = boot[13];
    reservedSectors_ = le16(&boot[14]);
    fatCount_ = boot[16];
    rootEntries_ = le16(&boot[17]);
    totalSectors_ = le16(&boot[19]) != 0 ? le16(&boot[19]) : le32(&boot[32]);
    fatSectors_ = le16(&boot[22]);
    const bool fat32 = fatSectors_ == 0;
    if (fat32) {
        fatSectors_ = le32(&boot[36]);
        rootCluster_ = le32(&boot[44]);
        const std::uint32_t flags = le16(&boot[40]);
        mirrored_ = (flags & 0x80) == 0;
        if (!mirrored_) activeFat_ = flags & 0x0F;
    }
    if (bytesPerSector_ == 0 || sectorsPerCluster_ == 0) throw std::runtime_error("no FAT boot sector in " + path_);
    dataStart_ = reservedSectors_ + fatCount_ * fatSectors_ + (rootEntries_ * 32 + bytesPerSector_ - 1) / bytesPerSector_;
    clusters_ = (totalSectors_ - dataStart_) / sectorsPerCluster_;
    bits_ = fat32 ? 32 : clusters_ < 4085 ? 12 : 16;
    for (unsigned copy = 0; copy < fatCount_; ++copy) fats_.push_back(readAt(fatOffset(copy), fatLength()));
}

std::uint32_t FatBytes::endOfChain() const { return bits_ == 12 ? 0xFFF : bits_ == 16 ? 0xFFFF : 0x0FFFFFFF; }
std::uint32_t FatBytes::badMark() const { return bits_ == 12 ? 0xFF7 : bits_ == 16 ? 0xFFF7 : 0x0FFFFFF7; }

std::uint64_t FatBytes::fatOffset(unsigned copy) const {
    return volumeOffset_ + (std::uint64_t{reservedSectors_} + std::uint64_t{copy} * fatSectors_) * bytesPerSector_;
}

std::uint64_t FatBytes::clusterOffset(std::uint32_t cluster) const {
    return volumeOffset_ + (std::uint64_t{dataStart_} + std::uint64_t{cluster - 2} * sectorsPerCluster_) * bytesPerSector_;
}

std::uint32_t FatBytes::linkIn(unsigned copy, std::uint32_t cluster) const {
    const Bytes& fat = fats_.at(copy);
    if (bits_ == 12) {
        const std::uint32_t pair = le16(&fat.at(cluster + cluster / 2));
        return (cluster & 1) != 0 ? pair >> 4 : pair & 0xFFF;
    }
    if (bits_ == 16) return le16(&fat.at(2 * cluster));
    return le32(&fat.at(4 * cluster)) & 0x0FFFFFFF;
}

void FatBytes::putLink(Bytes& fat, std::uint32_t cluster, std::uint32_t value) const {
    if (bits_ == 12) {
        std::uint8_t* p = &fat.at(cluster + cluster / 2);
        if ((cluster & 1) != 0) {
            p[0] = static_cast<std::uint8_t>((p[0] & 0x0F) | ((value << 4) & 0xF0));
            p[1] = static_cast<std::uint8_t>(value >> 4);
        } else {
            p[0] = static_cast<std::uint8_t>(value);
            p[1] = static_cast<std::uint8_t>((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        }
    } else if (bits_ == 16) {
        put16(&fat.at(2 * cluster), value);
    } else {
        std::uint8_t* p = &fat.at(4 * cluster);
        put32(p, (le32(p) & 0xF0000000) | (value & 0x0FFFFFFF));  // the top four bits are not the link's
    }
}

void FatBytes::setLink(std::uint32_t cluster, std::uint32_t value) {
    const std::size_t at = bits_ == 12 ? cluster + cluster / 2 : cluster * bits_ / 8;
    const std::size_t width = bits_ == 32 ? 4 : 2;
    for (unsigned copy = 0; copy < fatCount_; ++copy) {
        if (!mirrored_ && copy != activeFat_) continue;
        putLink(fats_[copy], cluster, value);
        writeAt(fatOffset(copy) + at, Bytes(fats_[copy].begin() + static_cast<std::ptrdiff_t>(at),
                                            fats_[copy].begin() + static_cast<std::ptrdiff_t>(at + width)));
    }
}

std::vector<std::uint32_t> FatBytes::chain(std::uint32_t first) const {
    std::vector<std::uint32_t> clusters;
    std::set<std::uint32_t> seen;
    for (std::uint32_t c = first; c >= 2 && c < clusters_ + 2 && seen.insert(c).second; c = link(c)) clusters.push_back(c);
    return clusters;
}

std::uint32_t FatBytes::freeClusters() const {
    std::uint32_t free = 0;
    for (std::uint32_t c = 2; c < clusters_ + 2; ++c)
        if (link(c) == 0) ++free;
    return free;
}

std::set<std::uint32_t> FatBytes::badClusters() const {
    std::set<std::uint32_t> bad;
    for (std::uint32_t c = 2; c < clusters_ + 2; ++c) {
        if (link(c) == badMark()) bad.insert(c);
    }
    return bad;
}

std::size_t FatBytes::pieces(const std::vector<std::uint32_t>& chain) {
    std::size_t runs = chain.empty() ? 0 : 1;
    for (std::size_t i = 1; i < chain.size(); ++i)
        if (chain[i] != chain[i - 1] + 1) ++runs;
    return runs;
}

std::vector<std::uint64_t> FatBytes::entryOffsets(std::uint32_t cluster) const {
    std::vector<std::uint64_t> offsets;
    if (cluster == 0 && bits_ != 32) {
        const std::uint64_t root = fatOffset(fatCount_);
        for (std::uint32_t i = 0; i < rootEntries_; ++i) offsets.push_back(root + 32ull * i);
        return offsets;
    }
    for (const std::uint32_t c : chain(cluster == 0 ? rootCluster_ : cluster)) {
        for (std::uint32_t i = 0; i < clusterBytes() / 32; ++i) offsets.push_back(clusterOffset(c) + 32ull * i);
    }
    return offsets;
}

std::optional<FatBytes::Entry> FatBytes::find(const std::string& dosPath) const {
    std::uint32_t folder = 0;
    std::optional<Entry> found;
    std::stringstream parts(dosPath.substr(3));
    for (std::string part; std::getline(parts, part, '\\');) {
        found.reset();
        for (const std::uint64_t offset : entryOffsets(folder)) {
            const Bytes e = readAt(offset, 32);
            if (e[0] == 0) break;
            if (e[0] == 0xE5 || e[11] == 0x0F || (e[11] & 0x08) != 0) continue;
            const auto trimmed = [](std::string text) { return text.substr(0, text.find_last_not_of(' ') + 1); };
            const std::string base = trimmed(std::string(e.begin(), e.begin() + 8));
            const std::string extension = trimmed(std::string(e.begin() + 8, e.begin() + 11));
            if (base + (extension.empty() ? "" : "." + extension) != part) continue;
            found = Entry{offset, le16(&e[26]) | (bits_ == 32 ? le16(&e[20]) << 16 : 0), le32(&e[28]), e[11]};
            break;
        }
        if (!found) return std::nullopt;
        folder = found->firstCluster;
    }
    return found;
}

void FatBytes::setSize(const Entry& entry, std::uint32_t size) {
    Bytes bytes(4);
    put32(bytes.data(), size);
    writeAt(entry.offset + 28, bytes);
}

std::vector<std::uint32_t> FatBytes::folderClusters(const std::string& dosFolder) const {
    if (dosFolder.size() <= 3) return bits_ == 32 ? chain(rootCluster_) : std::vector<std::uint32_t>{};
    const std::optional<Entry> entry = find(dosFolder);
    return entry ? chain(entry->firstCluster) : std::vector<std::uint32_t>{};
}

std::size_t FatBytes::freeSlots(const std::string& dosFolder) const {
    std::uint32_t first = 0;
    if (dosFolder.size() > 3) {
        const std::optional<Entry> entry = find(dosFolder);
        if (!entry) throw std::runtime_error("no folder " + dosFolder);
        first = entry->firstCluster;
    }
    std::size_t free = 0;
    for (const std::uint64_t offset : entryOffsets(first)) {
        const std::uint8_t mark = readAt(offset, 1)[0];
        if (mark == 0 || mark == 0xE5) ++free;
    }
    return free;
}

Bytes FatBytes::readAt(std::uint64_t offset, std::size_t count) const { return peek(path_, offset, count); }
void FatBytes::writeAt(std::uint64_t offset, const Bytes& bytes) const { poke(path_, offset, bytes); }

// ---- The volume

void PrintTo(const VolumeRecipe& recipe, std::ostream* out) { *out << recipe.name; }

std::string fatTypeName(unsigned bits) { return "FAT" + std::to_string(bits); }

namespace {

// The image filled with the pattern, partitioned and formatted as the recipe asks, and C: on it.
Volume makeVolume(const std::string& path, const VolumeRecipe& r, const TempFolder& folder) {
    const std::uint64_t first = r.partitioned ? kPartitionStart : 0;
    std::uint32_t sectors = r.floppyKiB != 0 ? r.floppyKiB * 2 : r.sectors;
    const std::uint64_t diskSectors =
        r.partitioned ? (first + sectors + kCylinderSectors - 1) / kCylinderSectors * kCylinderSectors : sectors;
    fillWithPattern(path, diskSectors * 512);
    if (r.partitioned) partition(path, sectors, r.fatBits);
    format(path, r, first, sectors, "");
    if (r.badClusters) {
        // mkfs.fat -l takes 1 KiB blocks from the volume's start.
        const FatBytes made(path, first * 512);
        std::string list;
        for (const std::uint32_t cluster : kBadClusters) {
            list += std::to_string((made.clusterOffset(cluster) - first * 512) / 1024) + "\n";
        }
        const std::string listPath = folder / "bad-blocks.txt";
        std::ofstream(listPath) << list;
        format(path, r, first, sectors, listPath);
    }
    if (r.clusters != 0) {
        sectors = trimToClusters(path, first * 512, FatBytes(path, first * 512), r.clusters);
        if (r.partitioned) {
            partition(path, sectors, r.fatBits);
        } else {
            std::filesystem::resize_file(path, std::uint64_t{sectors} * 512);
        }
    }
    if (r.mirroringOff) stopMirroring(path, first * 512);
    const FatBytes made(path, first * 512);
    if (made.bits() != r.fatBits || (r.clusters != 0 && made.clusters() != r.clusters)) {
        throw std::runtime_error("the volume is FAT" + std::to_string(made.bits()) + " of " + std::to_string(made.clusters()) +
                                 " clusters");
    }
    return Volume{'C', first, sectors, fatTypeName(r.fatBits)};
}

// Files written and deleted so that the server file lies in pieces between others, with gaps
// left after it; then what the recipe asks of the volume's state.
void furnish(const LivedInVolume& v, const std::string& home) {
    const VolumeRecipe& r = v.recipe;
    const std::uint32_t cluster = v.fat().clusterBytes();
    const std::string in = home.empty() ? "" : home + "/";
    Furnisher put(v);
    put.file("IO.SYS", 3000);
    put.file("MSDOS.SYS", 9);
    put.attributes("IO.SYS", {"+h", "+s", "+r"});
    put.attributes("MSDOS.SYS", {"+h", "+s", "+r"});
    put.file("COMMAND.COM", 5000);
    put.file("CONFIG.SYS", Bytes{'F', 'I', 'L', 'E', 'S', '=', '3', '0', '\r', '\n'});
    put.file("AUTOEXEC.BAT", 200);
    put.file("Read me first.txt", 700);
    put.folder("DATA");
    put.folder("DATA/REPORTS");
    put.file("DATA/REPORTS/JAN.TXT", 1500);
    put.file("DATA/REPORTS/February report.txt", cluster + 10);
    if (!home.empty()) put.folder(home);
    // The server file goes into the gaps that deleted files left between others.
    put.file(in + "Server settings.ini", cluster + 100);
    put.file(in + "HOLE1.TMP", 2 * cluster);
    put.file(in + "KEEP1.DAT", cluster * 3 / 2);
    put.file(in + "Old notes.txt", cluster);
    put.file(in + "HOLE2.TMP", 3 * cluster);
    put.file(in + "KEEP2.DAT", 2 * cluster);
    put.remove(in + "HOLE1.TMP");
    put.remove(in + "Old notes.txt");
    put.remove(in + "HOLE2.TMP");
    forgetNextFree(v);
    put.file(in + "SERVER.EXE", v.serverBytes);
    put.file(in + "LOADER.EXE", v.loaderBytes);
    put.file(in + "Network settings backup.txt", cluster / 2);
    put.attributes(in + "SERVER.EXE", {"+r"});
    put.attributes(in + "KEEP1.DAT", {"+h"});
    put.attributes(in + "KEEP2.DAT", {"-a"});
    if (!home.empty()) {
        put.folder(home + "/LOGS");
        put.file(home + "/LOGS/MONDAY.LOG", 2 * cluster + 7);
    }
    // And gaps after it, where the new file will go.
    put.file(in + "HOLE3.TMP", 2 * cluster);
    put.file(in + "KEEP3.DAT", cluster);
    put.file(in + "HOLE4.TMP", 3 * cluster);
    put.file(in + "Server log for Tuesday.log", cluster + 1);
    put.remove(in + "HOLE3.TMP");
    put.remove(in + "HOLE4.TMP");
    const std::uint64_t newClusters = (v.newServer.size() + cluster - 1) / cluster;
    if (std::uint64_t{v.fat().freeClusters()} * cluster > (1u << 20) + 4 * newClusters * cluster + 65536) {
        put.file("DATA/BIG.DAT", (1u << 20) + 4321);
    }
    put.file("DATA/LAST.TXT", 300);
    forgetNextFree(v);
    if (r.nearlyFull) {
        const std::uint32_t free = v.fat().freeClusters();
        if (free < newClusters) throw std::runtime_error("no room for the new file");
        if (free > newClusters) put.file("DATA/FILLER.DAT", (free - newClusters) * cluster);
        forgetNextFree(v);
        if (v.fat().freeClusters() != newClusters) throw std::runtime_error("the filler left another count of free clusters");
    }
    if (r.folderMustGrow || r.rootIsFull) put.fillSlots(home);
    if (r.dirty) setDirtyBits(v);
}

// The volume is what it claims to be; a fixture that is not throws.
void checkClaims(const LivedInVolume& v) {
    const VolumeRecipe& r = v.recipe;
    const std::string& path = v.image.path;
    const FatBytes made = v.fat();
    const std::optional<FatBytes::Entry> placed = made.find(v.serverPath);
    if (!placed || FatBytes::pieces(made.chain(placed->firstCluster)) < 2)
        throw std::runtime_error("the server file is in one piece");
    std::uint32_t free = made.clusters() + 1;
    while (free >= 2 && made.link(free) != 0) --free;
    if (free >= 2) {
        const Bytes held = peek(path, made.clusterOffset(free), made.clusterBytes());
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (held[i] != patternAt(made.clusterOffset(free) + i)) throw std::runtime_error("a free cluster lost the pattern");
        }
    }
    for (const std::uint32_t bad : kBadClusters) {
        if (r.badClusters && made.link(bad) != made.badMark()) throw std::runtime_error("mkfs.fat left a cluster unmarked");
    }
    if (r.mirroringOff && made.fatCount() > 1 &&
        peek(path, made.fatOffset(0), made.fatLength()) == peek(path, made.fatOffset(1), made.fatLength())) {
        throw std::runtime_error("the inactive FAT is as up to date as the active one");
    }
    const std::string problems = fsckProblems(v);
    if (!problems.empty()) throw std::runtime_error("the new volume is not clean: " + problems);
}

}  // namespace

LivedInVolume::LivedInVolume(const VolumeRecipe& r) : recipe(r) {
    const std::string path = folder / "disk.img";
    volume = makeVolume(path, r, folder);
    image = DiskImage{path, {volume}, ""};
    const std::uint32_t cluster = fat().clusterBytes();
    // Over seven clusters, so that it fills the gaps left for it and goes on behind them.
    const std::size_t wanted = std::size_t{7} * cluster + cluster / 3;
    server.tailLength = r.serverTail != 0
                            ? r.serverTail
                            : std::max<std::size_t>(9000, wanted - std::min<std::size_t>(wanted, server.osImageOffset));
    serverBytes = samples::makeServer(server);
    loaderBytes = samples::makeLoader(loader);
    newServer = expectedTarget(loader, server);
    const std::string home = r.rootIsFull ? "" : "VXSERVER";
    const std::string in = home.empty() ? "" : home + "/";
    serverPath = dosPathOf(in + "SERVER.EXE");
    loaderPath = dosPathOf(in + "LOADER.EXE");
    backupPath = dosPathOf(in + "SERVER.OLD");

    furnish(*this, home);
    checkClaims(*this);
    before = state();
    pristine = readBytes(path);
}

std::string LivedInVolume::imageLine() const {
    return "  Disk image: disk.img (drive C: " + volume.fatType + " at sector " + std::to_string(volume.firstSector) + ")\n";
}

VolumeState LivedInVolume::state() const {
    VolumeState s;
    const std::string out = folder / "copied-out";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    must({"mcopy", "-s", "-n", "-i", mtoolsImage(*this), "::/*", out + "/"});
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        const std::string name = std::filesystem::relative(entry.path(), out).string();
        if (entry.is_directory()) {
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
    const std::string home = inVolume(serverPath.substr(0, serverPath.rfind('\\') + 1));
    s.namesInFolder = filesListed(must({"mdir", "-a", "-i", mtoolsImage(*this), mtoolsPath(home)}));
    std::sort(s.namesInFolder.begin(), s.namesInFolder.end());

    const FatBytes now = fat();
    s.badClusters = now.badClusters();
    s.bootSector = peek(image.path, volume.offset(), 512);
    s.reservedLinks[0] = now.link(0);
    s.reservedLinks[1] = now.link(1);
    for (unsigned copy = 0; copy < now.fatCount(); ++copy) {
        if (!now.mirrored() && copy != now.activeFat())
            s.inactiveFats.push_back(peek(image.path, now.fatOffset(copy), now.fatLength()));
    }
    return s;
}

std::string fsckProblems(const LivedInVolume& v) {
    // fsck.fat reads a volume from its first byte; with mirroring off it would compare the
    // FATs, so the active one is copied over the others first.
    const std::string copy = v.folder / "checked-volume";
    {
        const Bytes bytes = peek(v.image.path, v.volume.offset(), std::size_t{v.volume.sectors} * 512);
        std::ofstream(copy, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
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
    bool other = said.size() < 2 || said.front().rfind("fsck.fat ", 0) != 0 || said.back().find(" files, ") == std::string::npos;
    bool dirty = false;
    for (std::size_t i = 1; i + 1 < said.size(); ++i) {
        if (v.recipe.dirty && dirtyLines.count(said[i]) != 0) {
            dirty = true;
        } else {
            other = true;
        }
    }
    if (!other && (checked.status == 0 || (dirty && checked.status == 1))) return "";
    return "fsck.fat -n (status " + std::to_string(checked.status) + "):\n" + checked.output;
}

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

    const std::size_t slash = server.rfind('/');
    const std::string folderKey = slash == std::string::npos ? "::/" : "::/" + server.substr(0, slash);
    const std::string serverKey = folderKey + " SERVER   EXE", backupKey = folderKey + " SERVER   OLD";
    std::map<std::string, std::string> entries = was.entries;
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
    if (newServer == now.entries.end() ||
        newServer->second.find(" " + std::to_string(v.newServer.size()) + " ") == std::string::npos) {
        problem("mdir: SERVER.EXE is not of the new file's size");
    }

    std::map<std::string, std::string> attributes = was.attributes;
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
    if (const auto entry = fat.find(v.serverPath)) {
        for (const std::uint32_t c : fat.chain(entry->firstCluster)) {
            if (was.badClusters.count(c) != 0) problem("SERVER.EXE lies on bad cluster " + std::to_string(c));
        }
    }
    if (now.bootSector != was.bootSector) problem("the boot sector changed");
    if (now.reservedLinks[0] != was.reservedLinks[0] || now.reservedLinks[1] != was.reservedLinks[1])
        problem("FAT[0] or FAT[1] changed");
    if (now.inactiveFats != was.inactiveFats) problem("an inactive FAT was written");
    return problems;
}

}  // namespace kedro::testing

// A lived-in volume made: the image filled with a pattern, partitioned and formatted by the
// field's tools, furnished by mtools with files written and deleted around the server file,
// then checked to be what it claims before the snapshot is taken.
#include "support/lived_in_volume.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/exchange_fixture.h"
#include "support/lived_in_tools.h"

namespace kedro::testing {

using namespace lived_in;

namespace {

constexpr std::uint32_t kPartitionStart = 2048;
// DOSBox takes a hard disk as cylinders of 16 heads and 32 sectors a track: the disk is whole cylinders.
constexpr std::uint32_t kCylinderSectors = 16 * 32;
// Marked bad: a few among the files to come and a run where the new file would go.
constexpr std::uint32_t kBadClusters[] = {5, 6, 19, 44, 45, 46, 90};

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

}  // namespace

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

}  // namespace kedro::testing

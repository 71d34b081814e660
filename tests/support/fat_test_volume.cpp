/*
 * Builds FAT images with mkfs.fat and gives tests two ways into them. The helpers that take a path
 * open the image anew for each read or write, so they see what a tool or a commit has just put
 * there, and they need a FatGeometry from geometryOf for anything beyond raw bytes. FatSession
 * instead stacks the volume on held changes on a device, and its commit() moves those changes into
 * the image. Until then the path helpers show the state before them.
 */
#include "support/fat_test_volume.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace kedro::testing {

Bytes patternBytes(std::size_t count, unsigned seed) {
    Bytes bytes(count);
    // The remainder plus one lies between 1 and 251, so no byte is zero. The i / 509 term shifts
    // the sequence every 509 bytes, so it doesn't simply repeat every 251. For seed 7 the first
    // byte is (203 + 1) % 251 + 1 = 205.
    for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 29 + i / 509 + 1) % 251 + 1);
    return bytes;
}

int runFatTool(const std::string& name, const std::vector<std::string>& arguments, std::string* output) {
    std::string program = name;
    // The system folders are tried first, since a user's search path may leave out the sbin ones;
    // a tool found in none of them is run by its bare name.
    for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(folder + name)) {
            program = folder + name;
            break;
        }
    }
    ProcessOptions options;
    options.errorsInOutput = true;
    options.environment = {"MTOOLS_SKIP_CHECK=1"};
    const ProcessResult result = runProcess(program, arguments, std::filesystem::temp_directory_path().string(), "", options);
    if (output) *output = result.output;
    return result.status;
}

DiskImage makeFatImage(const std::string& path, std::uint64_t sectors, const std::vector<std::string>& arguments,
                       std::uint64_t patterned) {
    {
        // The inner block closes the stream, and so writes out its buffer, before the file is
        // resized and formatted.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        // The default for `patterned` is the largest 64-bit number, which this cuts to the whole
        // image.
        const std::uint64_t bytes = std::min(patterned, sectors * 512);
        const Bytes chunk = patternBytes(1 << 20, 7);
        for (std::uint64_t at = 0; at < bytes; at += chunk.size()) {
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), bytes - at)));
        }
    }
    // Brings the file to its full length, with zeros after the pattern, because mkfs.fat takes the
    // volume's size from it.
    std::filesystem::resize_file(path, sectors * 512);
    std::vector<std::string> all = arguments;
    all.push_back(path);
    std::string output;
    // A failed format marks the test as failed but still returns the image.
    EXPECT_EQ(runFatTool("mkfs.fat", all, &output), 0) << output;
    return DiskImage{path, {Volume{'C', 0, sectors, ""}}, ""};
}

std::string bytesIn(const std::string& path, std::uint64_t offset, std::size_t count) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    // Filled with zeros first, so a read past the end of the file still gives `count` bytes, zeros
    // where nothing was read.
    std::string bytes(count, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(count));
    return bytes;
}

void putBytesIn(const std::string& path, std::uint64_t offset, const std::string& bytes) {
    // Opened for reading too, because a stream opened only for output would empty the file.
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

FatGeometry geometryOf(const std::string& path) {
    const std::string boot = bytesIn(path, 0, 512);
    FatGeometry g;
    BootSectorProblem problem = BootSectorProblem::None;
    EXPECT_EQ(fatGeometryOf(reinterpret_cast<const std::uint8_t*>(boot.data()), 0, g, problem), 0)
        << "boot sector problem " << static_cast<int>(problem);
    return g;
}

std::uint32_t fatEntryIn(const std::string& path, const FatGeometry& g, std::uint32_t cluster, std::uint32_t copy) {
    const std::uint64_t base = g.fatOffset(copy);
    if (g.fatBits == 12) {
        const std::string b = bytesIn(path, base + cluster + cluster / 2, 2);
        // The casts to unsigned bytes keep a char of 0x80 or more from spreading its sign over the
        // upper bits. Cluster 3 reads bytes 4 and 5 and takes their high 12 bits; cluster 2 reads
        // bytes 3 and 4 and takes the low 12.
        const std::uint32_t pair = std::uint32_t{static_cast<std::uint8_t>(b[0])} | std::uint32_t{static_cast<std::uint8_t>(b[1])} << 8;
        return cluster % 2 != 0 ? pair >> 4 : pair & 0xFFF;
    }
    const unsigned width = g.fatBits / 8;
    const std::string b = bytesIn(path, base + std::uint64_t{cluster} * width, width);
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{static_cast<std::uint8_t>(b[i])} << (8 * i);
    return value;
}

void setFatEntryIn(const std::string& path, const FatGeometry& g, std::uint32_t cluster, std::uint32_t value) {
    // Every copy is written whichever one is active, unlike FatBytes::setLink.
    for (std::uint32_t copy = 0; copy < g.fatCount; ++copy) {
        const std::uint64_t base = g.fatOffset(copy);
        if (g.fatBits == 12) {
            const std::uint64_t at = base + cluster + cluster / 2;
            std::string b = bytesIn(path, at, 2);
            std::uint32_t pair = std::uint32_t{static_cast<std::uint8_t>(b[0])} | std::uint32_t{static_cast<std::uint8_t>(b[1])} << 8;
            // Keeps the 4 bits that belong to the neighbouring cluster's entry.
            pair = cluster % 2 != 0 ? (pair & 0xF) | (value << 4) : (pair & 0xF000) | (value & 0xFFF);
            putBytesIn(path, at, std::string{static_cast<char>(pair & 0xFF), static_cast<char>(pair >> 8)});
            continue;
        }
        const unsigned width = g.fatBits / 8;
        std::string b(width, '\0');
        // A FAT32 entry is replaced whole, its top four bits coming from `value`.
        for (unsigned i = 0; i < width; ++i) b[i] = static_cast<char>(value >> (8 * i));
        putBytesIn(path, base + std::uint64_t{cluster} * width, b);
    }
}

std::vector<std::uint32_t> chainIn(const std::string& path, const FatGeometry& g, std::uint32_t first) {
    std::vector<std::uint32_t> chain;
    // The length bound is what ends a chain that loops; the clusters of the loop appear repeatedly
    // until then.
    for (std::uint32_t c = first; g.isCluster(c) && chain.size() <= g.clusterCount;) {
        chain.push_back(c);
        // Drops the top four bits of a FAT32 entry, which fatEntryIn leaves in and which are no
        // part of the link.
        c = fatEntryIn(path, g, c, g.activeFat) & 0x0FFFFFFF;
        // The bad mark and everything above it, the end marks included, end the chain.
        if (c >= (g.fatBits == 12 ? 0xFF7u : g.fatBits == 16 ? 0xFFF7u : 0x0FFFFFF7u)) break;
    }
    return chain;
}

std::uint64_t entryOffsetIn(const std::string& path, const FatGeometry& g, std::uint32_t cluster, const std::string& name) {
    std::vector<std::uint64_t> sectors;
    // A FAT32 root has to be asked for by its first cluster, since 0 means the fixed root area.
    if (cluster == 0) {
        for (std::uint64_t s = 0; s < g.rootFolderBytes() / 512; ++s) sectors.push_back(g.rootFolderOffset() + s * 512);
    } else {
        for (std::uint32_t c : chainIn(path, g, cluster)) {
            for (std::uint32_t s = 0; s < g.sectorsPerCluster; ++s) sectors.push_back(g.clusterOffset(c) + s * 512ull);
        }
    }
    for (std::uint64_t sector : sectors) {
        const std::string bytes = bytesIn(path, sector, 512);
        for (std::size_t i = 0; i < 512; i += 32) {
            // `name` must be the 11 bytes as stored, padded with spaces and without a dot: "SERVER
            // EXE". Long-name pieces are passed over by their attribute 0x0F.
            if (bytes.compare(i, 11, name) == 0 && bytes[i + 11] != 0x0F) return sector + i;
        }
    }
    // No entry can lie at 0, where the boot sector is, so 0 is free to mean not found.
    return 0;
}

FatSession::FatSession(const DiskImage& image) {
    fd_ = ::open(image.path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    device_ = std::make_unique<RawBlockDevice>(fd_, image.volumes.front().sectors * 512);
    changes_ = std::make_unique<DiskChanges>(*device_);
    const Volume& v = image.volumes.front();
    // The outcome is kept and not checked, so that a test can open a damaged volume on purpose;
    // look at openError() before using volume().
    openError_ = FatVolume::open(*changes_, v.firstSector, v.sectors, volume_, openProblem_);
}

FatSession::~FatSession() {
    // The volume goes before the descriptor it reads through. device_ and changes_ are destroyed
    // only after this body, when the descriptor is already closed.
    volume_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void FatSession::commit() {
    // ASSERT_EQ returns at the first failed write: sectors before it are in the image, and all the
    // changes stay held because clear() isn't reached.
    for (const auto& [offset, sector] : changes_->held()) ASSERT_EQ(device_->write(offset, sector.bytes.data(), sector.bytes.size()), 0);
    changes_->clear();
}

}  // namespace kedro::testing

/*
 * Builds FAT volumes with mkfs.fat and mtools and judges them with fsck.fat and mtools, so what a
 * test changes is measured by other programs than the code it tests. fillVolume stores a file and
 * records the same bytes in its map, which lets the caller compare the volume with the map through
 * sameFile after its own changes. Its fatal assertions only return to the caller, so a test must
 * look at HasFatalFailure before it goes on. makeSmallVolume gives a fixed set of files at one
 * sector per cluster.
 */
#include "platform/disk_image/fat_volume_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace kedro::testing {

std::ostream& operator<<(std::ostream& out, const VolumeLayout& layout) { return out << layout.name; }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool sameFile(const DiskImage& image, const std::string& dosPath, const Bytes& expected) {
    const std::optional<Bytes> got = fileIn(image, image.volumes.front(), dosPath);
    return got.has_value() && *got == expected;
}

bool fsckClean(const DiskImage& image, bool dirty, std::string& output) {
    const int status = runFatTool("fsck.fat", {"-n", image.path}, &output);
    if (!dirty) return status == 0;
    std::string rest = output;
    // Each expected message is cut out once; what remains must hold exactly four line ends, so a
    // further complaint, or a message printed twice, fails the check.
    for (const std::string line : {"Dirty bit is set. Fs was not properly unmounted and some data may be corrupt.\n",
                                    " Automatically removing dirty bit.\n"}) {
        const std::size_t at = rest.find(line);
        if (at == std::string::npos) return false;
        rest.erase(at, line.size());
    }
    return rest.find("\nLeaving filesystem unchanged.\n") != std::string::npos &&
           std::count(rest.begin(), rest.end(), '\n') == 4;
}

void fillVolume(const DiskImage& image, const VolumeLayout& layout, std::map<std::string, Bytes>& files, const TempFolder& temp) {
    const Volume& v = image.volumes.front();
    const std::size_t cluster = geometryOf(image.path).clusterBytes();
    const auto put = [&](const std::string& path, Bytes bytes) {
        putFile(image, v, path, bytes);
        files[path] = std::move(bytes);
    };
    put("C:\\BEFORE.TXT", patternBytes(3000, 1));
    put("C:\\Read Me First.txt", patternBytes(700, 2));
    put("C:\\FRAG1.DAT", patternBytes(2 * cluster, 3));
    put("C:\\HOLE.DAT", patternBytes(3 * cluster, 4));
    put("C:\\FRAG2.DAT", patternBytes(cluster, 5));
    // Frees three clusters between FRAG1.DAT and FRAG2.DAT; FRAGMENT.DAT needs six, so it fills
    // them and takes three more behind FRAG2.DAT.
    ASSERT_EQ(runFatTool("mdel", {"-i", image.path, "::/HOLE.DAT"}), 0);
    files.erase("C:\\HOLE.DAT");
    put("C:\\FRAGMENT.DAT", patternBytes(6 * cluster, 6));  // into the hole, then on after FRAG2
    put("C:\\VXSERVER\\CONFIG.SYS", patternBytes(300, 7));
    put("C:\\VXSERVER\\Server Log.txt", patternBytes(2000, 8));
    put("C:\\VXSERVER\\SERVER.EXE", patternBytes(layout.serverBytes, 9));
    put("C:\\VXSERVER\\Server Notes.txt", patternBytes(900, 10));
    put("C:\\VXSERVER\\AFTER.DAT", patternBytes(5000, 11));
    put("C:\\BACKUP\\KEEP.TXT", patternBytes(100, 12));
    if (layout.bigBytes > 0) put("C:\\BIG.BIN", patternBytes(layout.bigBytes, 13));
    put("C:\\LAST.TXT", patternBytes(1234, 14));
    if (!layout.fullFolder) return;
    // As many small files as the folder has free entries left in its clusters.
    const FatGeometry g = geometryOf(image.path);
    FatEntry folder;
    {
        FatSession session(image);
        ASSERT_EQ(session.volume().find({"VXSERVER"}, folder), 0);
    }
    std::size_t used = 0, slots = 0;
    for (std::uint32_t c : chainIn(image.path, g, folder.firstCluster)) {
        const std::string bytes = bytesIn(image.path, g.clusterOffset(c), g.clusterBytes());
        // An entry is 32 bytes and a first byte of 0 marks it as never used, so a 512-byte cluster
        // adds 16 slots; deleted entries count as used.
        for (std::size_t i = 0; i < bytes.size(); i += 32, ++slots) used += bytes[i] != 0 ? 1u : 0u;
    }
    std::vector<std::string> arguments{"-i", image.path};
    for (std::size_t i = used; i < slots; ++i) {
        const std::string name = "F" + std::to_string(i) + ".TXT";
        const Bytes bytes = patternBytes(40 + i, static_cast<unsigned>(i));
        ASSERT_TRUE(samples::writeFile(temp / name, bytes));
        arguments.push_back(temp / name);
        files["C:\\VXSERVER\\" + name] = bytes;
    }
    arguments.push_back("::/VXSERVER/");
    ASSERT_EQ(runFatTool("mcopy", arguments), 0);
    // A longer chain here would mean mtools already added a cluster, and the test's own new file
    // would find free entries without growing the folder.
    ASSERT_EQ(chainIn(image.path, g, folder.firstCluster).size() * g.clusterBytes() / 32, slots) << "the folder grew already";
}

DiskImage makeSmallVolume(const TempFolder& temp, unsigned bits) {
    const std::uint64_t sectors = bits == 12 ? 2880 : bits == 16 ? 32768 : 81920;
    DiskImage image = makeFatImage(temp / "small.img", sectors, {"-F", std::to_string(bits), "-s", "1"});
    const Volume& v = image.volumes.front();
    putFile(image, v, "C:\\FIRST.TXT", patternBytes(700, 1));
    // 2660 bytes fill five 512-byte clusters and 100 bytes of a sixth.
    putFile(image, v, "C:\\VXSERVER\\SERVER.EXE", patternBytes(5 * 512 + 100, 2));
    putFile(image, v, "C:\\OTHER.DAT", patternBytes(3 * 512, 3));
    putFile(image, v, "C:\\VXSERVER\\SUB\\FILE.TXT", patternBytes(600, 4));
    return image;
}

}  // namespace kedro::testing

// Whole runs of an exchange inside lived-in FAT volumes, through the binary: every FAT type
// and its edges, cluster sizes, floppies, a superfloppy, mirroring off, dirty bits, bad
// clusters, a nearly full volume and a folder that must grow. The judges are the field's
// tools (fsck.fat, mtools) and DOS itself (DOSBox, on FAT12 and FAT16). A full root folder
// is refused, and so is a damaged volume, with the image left as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <tuple>

#include "cli/run_sequence.h"
#include "support/disk_images.h"
#include "support/dosbox.h"
#include "support/exchange_fixture.h"
#include "support/lived_in_volume.h"
#include "support/process.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// kedro --image disk.img --yes LOADER SERVER, both in the image; a run that hangs is killed.
ProcessResult kedroIn(const LivedInVolume& v) {
    return runProcess("/usr/bin/env",
                      {"timeout", "-s", "KILL", "60", KEDRO_BINARY, "--image", "disk.img", "--yes", v.loaderPath, v.serverPath},
                      v.folder.path);
}

std::string journalOf(const LivedInVolume& v) { return std::filesystem::canonical(v.image.path).string() + "-journal"; }

bool dosReads(const VolumeRecipe& r) { return r.fatBits != 32 && (r.partitioned || r.floppyKiB != 0); }

// DOS lists the server's folder as mtools does and copies out the new file and the backup.
void dosReadsTheExchange(const LivedInVolume& v) {
    const TempFolder dosFolder;
    const std::string disk = dosFolder / "dos.img";
    std::filesystem::copy_file(v.image.path, disk);
    const std::string host = dosFolder / "host";
    std::filesystem::create_directory(host);
    const auto cylinders = static_cast<unsigned>(std::filesystem::file_size(disk) / (512 * 16 * 32));
    // DOS gives a floppy the letter A:.
    const char drive = v.recipe.partitioned ? 'C' : 'A';
    const std::string mount =
        v.recipe.partitioned ? imgmountHardDisk(drive, disk, DiskGeometry{cylinders, 16, 32}) : imgmountFloppy(drive, disk);
    const auto onDrive = [drive](std::string path) {
        path[0] = drive;
        return path;
    };
    const std::string folder = onDrive(v.serverPath.substr(0, v.serverPath.rfind('\\') + 1));
    const ProcessResult dos = runDosbox(dosFolder, host,
                                        {mount, "dir " + folder + " > H:\\DIR.TXT", "copy " + onDrive(v.serverPath) + " H:\\",
                                         "copy " + onDrive(v.backupPath) + " H:\\"});
    ASSERT_EQ(dos.status, 0) << dos.output;
    const std::string listing = readWholeFile(host + "/DIR.TXT");
    std::vector<std::string> files = filesListed(listing);
    std::sort(files.begin(), files.end());
    std::vector<std::string> expected = v.before.namesInFolder;
    expected.push_back("SERVER.OLD");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected) << listing;
    EXPECT_TRUE(readBytes(host + "/SERVER.EXE") == v.newServer) << "DOS reads the new server file";
    EXPECT_TRUE(readBytes(host + "/SERVER.OLD") == v.serverBytes) << "DOS reads the backup";
}

class DiskImageVolumes : public ::testing::TestWithParam<VolumeRecipe> {};

TEST_P(DiskImageVolumes, TheExchangeChangesTheServerFileAndItsBackupAlone) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const LivedInVolume v(GetParam());
    const std::string folder = v.serverPath.substr(0, v.serverPath.rfind('\\'));
    const std::size_t folderClusters = v.fat().folderClusters(folder).size();
    const ProcessResult result = kedroIn(v);
    EXPECT_EQ(result.status, 0) << result.output;
    if (v.recipe.nearlyFull) {
        EXPECT_EQ(v.fat().freeClusters(), 0u) << "the new file took the last free clusters";
    }
    if (v.recipe.folderMustGrow) {
        EXPECT_EQ(v.fat().folderClusters(folder).size(), folderClusters + 1) << "the folder grew";
    }
    EXPECT_FALSE(fileExists(journalOf(v)));
    EXPECT_EQ(fsckProblems(v), "");
    EXPECT_EQ(exchangeProblems(v), "");
    if (dosReads(v.recipe) && dosboxInstalled()) dosReadsTheExchange(v);
    EXPECT_EQ(result.output, kBanner + v.imageLine() + pathsShown(v.serverPath, v.loaderPath) + kInstalling + successText());
}

VolumeRecipe recipe(const char* name, unsigned bits, std::uint32_t sectors, unsigned sectorsPerCluster = 1) {
    VolumeRecipe r;
    r.name = name;
    r.fatBits = bits;
    r.sectors = sectors;
    r.sectorsPerCluster = sectorsPerCluster;
    return r;
}

VolumeRecipe with(VolumeRecipe r, const std::function<void(VolumeRecipe&)>& change) {
    change(r);
    return r;
}

VolumeRecipe floppy(const char* name, unsigned kib) {
    return with(recipe(name, 12, kib * 2), [kib](VolumeRecipe& r) {
        r.partitioned = false;
        r.floppyKiB = kib;
    });
}

// mkfs.fat keeps away from the lower edges (it makes FAT16 of 4087 clusters at least, FAT32
// of 65529): a volume made near one is cut down to the count at the edge. At the upper edges
// the volume is made to size: mkfs.fat takes whole tracks of 32 sectors, so the root folder
// makes up the rest (one boot sector, two FATs and the root before the clusters).
VolumeRecipe edge(const char* name, unsigned bits, std::uint32_t sectors, std::uint32_t clusters, unsigned rootEntries = 0) {
    return with(recipe(name, bits, sectors), [clusters, rootEntries](VolumeRecipe& r) {
        r.clusters = clusters;
        r.rootEntries = rootEntries;
        r.lineNeedsFatLayer = rootEntries != 0;
    });
}

INSTANTIATE_TEST_SUITE_P(
    Volumes, DiskImageVolumes,
    ::testing::Values(floppy("Floppy360K", 360), floppy("Floppy1440K", 1440),
                      with(floppy("Floppy1440KFolderMustGrow", 1440), [](VolumeRecipe& r) { r.folderMustGrow = true; }),
                      recipe("Fat12FourKiBClusters", 12, 16000, 8),
                      edge("Fat12MostClusters", 12, 130 * 32, 4084, (130 * 32 - 1 - 2 * 12 - 4084) * 16),
                      edge("Fat16FewestClusters", 16, 4400, 4085),
                      edge("Fat16MostClusters", 16, 2065 * 32, 65524, (2065 * 32 - 1 - 2 * 256 - 65524) * 16),
                      edge("Fat32FewestClusters", 32, 66700, 65525), recipe("Fat16EightKiBClusters", 16, 67000, 16),
                      with(recipe("Fat16Superfloppy", 16, 20000, 2), [](VolumeRecipe& r) { r.partitioned = false; }),
                      with(recipe("Fat32MirroringOff", 32, 70000), [](VolumeRecipe& r) { r.mirroringOff = true; }),
                      with(recipe("Fat16Dirty", 16, 12000), [](VolumeRecipe& r) { r.dirty = true; }),
                      with(recipe("Fat32Dirty", 32, 70000), [](VolumeRecipe& r) { r.dirty = true; }),
                      with(recipe("Fat16BadClusters", 16, 12000), [](VolumeRecipe& r) { r.badClusters = true; }),
                      with(recipe("Fat16NearlyFull", 16, 4600), [](VolumeRecipe& r) { r.nearlyFull = true; }),
                      with(recipe("Fat16FolderMustGrow", 16, 12000), [](VolumeRecipe& r) { r.folderMustGrow = true; }),
                      with(recipe("Fat32FolderMustGrow", 32, 70000), [](VolumeRecipe& r) { r.folderMustGrow = true; }),
                      with(recipe("Fat32ServerOverOneMiB", 32, 70000), [](VolumeRecipe& r) { r.serverTail = 1300000; })),
    [](const auto& tested) { return std::string(tested.param.name); });

// ---- The judge itself: an exchange made by hand with mtools passes, and harm done beside it shows.

ProcessResult mtools(const std::vector<std::string>& words) {
    ProcessOptions options;
    options.errorsInOutput = true;
    options.environment = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null"};
    return runProcess("/usr/bin/env", words, "/", "", options);
}

TEST(LivedInVolumeJudge, PassesAnExchangeMadeByHandAndSeesWhatElseChanged) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const LivedInVolume v(floppy("Floppy1440K", 1440));
    const std::string image = v.image.path + "@@0";
    ASSERT_TRUE(samples::writeFile(v.folder / "NEW.EXE", v.newServer));
    ASSERT_EQ(mtools({"mren", "-i", image, "::/VXSERVER/SERVER.EXE", "::/VXSERVER/SERVER.OLD"}).status, 0);
    ASSERT_EQ(mtools({"mcopy", "-i", image, v.folder / "NEW.EXE", "::/VXSERVER/SERVER.EXE"}).status, 0);
    ASSERT_EQ(mtools({"mattrib", "-i", image, "+r", "::/VXSERVER/SERVER.EXE"}).status, 0);
    EXPECT_EQ(fsckProblems(v), "");
    EXPECT_EQ(exchangeProblems(v), "");

    ASSERT_TRUE(samples::writeFile(v.folder / "KEEP3.DAT", Bytes(100, 1)));
    ASSERT_EQ(mtools({"mcopy", "-o", "-i", image, v.folder / "KEEP3.DAT", "::/VXSERVER/KEEP3.DAT"}).status, 0);
    ASSERT_EQ(mtools({"mattrib", "-i", image, "-r", "::/VXSERVER/SERVER.OLD"}).status, 0);
    const std::string problems = exchangeProblems(v);
    EXPECT_NE(problems.find("VXSERVER/KEEP3.DAT has other bytes"), std::string::npos) << problems;
    EXPECT_NE(problems.find("mdir: ::/VXSERVER KEEP3    DAT is now [       100 "), std::string::npos) << problems;
    EXPECT_NE(problems.find("mattrib: ::/VXSERVER/SERVER.OLD is now [  A          ], was [  A    R     ]"), std::string::npos)
        << problems;

    FatBytes fat = v.fat();
    std::uint32_t free = 2;
    while (fat.link(free) != 0) ++free;
    fat.setLink(free, fat.endOfChain());  // a cluster in use that no file holds
    EXPECT_NE(fsckProblems(v), "");
    std::FILE* file = std::fopen(v.image.path.c_str(), "r+b");
    std::fseek(file, 39, SEEK_SET);  // the volume's serial number
    std::fputc(0x42, file);
    std::fclose(file);
    EXPECT_NE(exchangeProblems(v).find("the boot sector changed"), std::string::npos);
}

// ---- Refusals: the image stays as it was, byte for byte.

TEST(DiskImageVolumesRefusal, AFullRootFolderHasNoEntryForTheNewName) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const LivedInVolume v(with(recipe("Fat16RootFull", 16, 12000), [](VolumeRecipe& r) {
        r.rootEntries = 64;
        r.rootIsFull = true;
    }));
    const ProcessResult result = kedroIn(v);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, kBanner + v.imageLine() + pathsShown(v.serverPath, v.loaderPath) +
                                 "\a\n  ERROR: The root folder of drive C: in disk image disk.img is full.\n\n");
    EXPECT_TRUE(readBytes(v.image.path) == v.pristine) << "the image is unchanged";
    EXPECT_FALSE(fileExists(journalOf(v)));
}

// ---- Damaged volumes, made by editing the FAT and the entries by hand.

struct Damage {
    const char* name;
    const char* reason;  // as the refusal words it
    std::function<void(const LivedInVolume&, FatBytes&)> make;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

std::vector<std::uint32_t> serverChain(const LivedInVolume& v, const FatBytes& fat) {
    return fat.chain(fat.find(v.serverPath).value().firstCluster);
}

const Damage kDamages[] = {
    {"ServerChainLoops", "a cluster chain loops",
     [](const LivedInVolume& v, FatBytes& fat) {
         const auto chain = serverChain(v, fat);
         fat.setLink(chain.at(2), chain.at(1));  // well within the file's size
     }},
    {"ServerChainRunsIntoAnother", "a cluster chain crosses another",
     [](const LivedInVolume& v, FatBytes& fat) {
         // Both chains keep the length their sizes ask for, and share KEEP2.DAT's last cluster.
         const auto chain = serverChain(v, fat);
         const auto other = fat.chain(fat.find("C:\\VXSERVER\\KEEP2.DAT").value().firstCluster);
         fat.setLink(chain.at(chain.size() - 2), other.back());
         fat.setLink(chain.back(), 0);
     }},
    {"ServerChainPastTheEnd", "a cluster past the volume's end",
     [](const LivedInVolume& v, FatBytes& fat) { fat.setLink(serverChain(v, fat).at(1), fat.clusters() + 2 + 5); }},
    {"ServerSizeBeyondItsChain", "a file's size disagrees with its clusters",
     [](const LivedInVolume& v, FatBytes& fat) {
         const auto entry = fat.find(v.serverPath).value();
         fat.setSize(entry, entry.size + 2 * fat.clusterBytes());
     }},
    {"ServerSizeShortOfItsChain", "a file's size disagrees with its clusters",
     [](const LivedInVolume& v, FatBytes& fat) {
         const auto entry = fat.find(v.serverPath).value();
         fat.setSize(entry, entry.size - 2 * fat.clusterBytes());
     }},
    {"ServerFolderLoops", "a folder loops",
     [](const LivedInVolume&, FatBytes& fat) {
         const auto folder = fat.folderClusters("C:\\VXSERVER");
         fat.setLink(folder.back(), folder.front());
     }},
};

class DamagedVolumes : public ::testing::TestWithParam<std::tuple<VolumeRecipe, Damage>> {};

TEST_P(DamagedVolumes, AreRefusedWithTheImageAsItWas) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const auto& [recipe, damage] = GetParam();
    const LivedInVolume v(recipe);
    FatBytes fat = v.fat();
    damage.make(v, fat);
    const Bytes before = readBytes(v.image.path);
    ASSERT_NE(fsckProblems(v), "") << "fsck.fat sees the damage";
    const ProcessResult result = kedroIn(v);
    EXPECT_EQ(result.status, 1);
    // Refused before the image's line, as a drive the image lacks is: nothing of it is used.
    EXPECT_EQ(result.output, kBanner +
                                 "\a\n  ERROR: The FAT volume of drive C: in disk image disk.img is damaged (" + damage.reason +
                                 "); check it with a disk checker first. Nothing was changed.\n\n");
    EXPECT_TRUE(readBytes(v.image.path) == before) << "the image is unchanged";
    EXPECT_FALSE(fileExists(journalOf(v)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedVolumes,
    ::testing::Combine(::testing::Values(floppy("Floppy1440K", 1440), recipe("Fat16", 16, 12000), recipe("Fat32", 32, 70000)),
                       ::testing::ValuesIn(kDamages)),
    [](const auto& tested) { return std::string(std::get<0>(tested.param).name) + "_" + std::get<1>(tested.param).name; });

}  // namespace
}  // namespace kedro::testing

// --check tells the truth about a disk image: where the run would be refused, --check is
// refused with the run's own message and status 1, and neither writes anything: a volume
// with no room for the new file (a folder that must grow counts a cluster), an image folder
// this user cannot write (the journal's), a damaged volume and a damaged container. Where the run goes ahead,
// --check says so with status 0.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/lived_in_volume.h"
#include "support/process.h"
#include "support/qemu_images.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

VolumeRecipe fat16(const char* name, const std::function<void(VolumeRecipe&)>& change = {}) {
    VolumeRecipe r;
    r.name = name;
    r.sectors = 12000;
    if (change) change(r);
    return r;
}

// kedro --image disk.img --check|--yes LOADER SERVER, both in the image, as `options` runs it.
ProcessResult kedroIn(const LivedInVolume& v, bool check, const ProcessOptions& options = {}) {
    const std::vector<std::string> words{"--image", "disk.img", check ? "--check" : "--yes", v.loaderPath, v.serverPath};
    return runProcess(KEDRO_BINARY, words, v.folder.path, "", options);
}

std::string journalOf(const LivedInVolume& v) { return std::filesystem::canonical(v.image.path).string() + "-journal"; }

// --check and the run: both refused with `message` after the image's line and the paths,
// status 1, the image byte for byte as it was and no journal.
void bothRefused(const LivedInVolume& v, const std::string& message, const ProcessOptions& options = {}) {
    const Bytes before = readBytes(v.image.path);
    const std::string start = kBanner + v.imageLine() + pathsShown(v.serverPath, v.loaderPath);
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "--check" : "the run");
        const ProcessResult result = kedroIn(v, check, options);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, start + message);
        EXPECT_TRUE(readBytes(v.image.path) == before) << "nothing was written";
        EXPECT_FALSE(fileExists(journalOf(v)));
    }
}

TEST(DiskImageCheck, AVolumeWithRoomIsPassedAndLeftAsItWas) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const LivedInVolume v(fat16("Fat16NearlyFull", [](VolumeRecipe& r) { r.nearlyFull = true; }));
    const ProcessResult result = kedroIn(v, true);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output,
              kBanner + v.imageLine() + pathsShown(v.serverPath, v.loaderPath) + "  The exchange can go ahead.\n");
    EXPECT_TRUE(readBytes(v.image.path) == v.pristine);
}

// The room counts whole clusters of the new file, and one more where its folder has no free
// slot and must grow.
TEST(DiskImageCheck, NoRoomForTheNewFileIsRefusedByBothBeforeAnythingIsWritten) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    struct Case {
        VolumeRecipe recipe;
        bool oneClusterMore;  // a file of one cluster put in after the volume was filled
    };
    const std::vector<Case> cases = {
        {fat16("OneClusterShort", [](VolumeRecipe& r) { r.nearlyFull = true; }), true},
        {fat16("TheFolderMustGrow", [](VolumeRecipe& r) {
             r.nearlyFull = true;
             r.folderMustGrow = true;
         }),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipe.name);
        const LivedInVolume v(c.recipe);
        const std::uint64_t cluster = v.fat().clusterBytes();
        if (c.oneClusterMore) {
            ASSERT_TRUE(samples::writeFile(v.folder / "ONE.DAT", Bytes(cluster, 0x33)));
            ProcessOptions options;
            options.environment = {"MTOOLS_SKIP_CHECK=1", "MTOOLSRC=/dev/null"};
            ASSERT_EQ(runProcess("/usr/bin/env", {"mcopy", "-i", v.image.path + "@@" + std::to_string(v.volume.offset()),
                                                  v.folder / "ONE.DAT", "::/DATA/ONE.DAT"},
                                 "/", "", options)
                          .status,
                      0);
        }
        const FatBytes fat = v.fat();
        const bool grows = fat.freeSlots("C:\\VXSERVER") == 0;
        EXPECT_EQ(grows, v.recipe.folderMustGrow);
        const std::uint64_t newClusters = (v.newServer.size() + cluster - 1) / cluster;
        const std::uint64_t freeBytes = std::uint64_t{fat.freeClusters()} * cluster;
        const std::uint64_t neededBytes = (newClusters + (grows ? 1 : 0)) * cluster;
        ASSERT_LT(freeBytes, neededBytes);
        ASSERT_GE(freeBytes, newClusters * cluster - cluster) << "one cluster short";
        bothRefused(v, "\a\n  ERROR: Drive C: in disk image disk.img has no room for the new Server file (" +
                           std::to_string(freeBytes / 1024) + " KiB free, " + std::to_string((neededBytes + 1023) / 1024) +
                           " KiB needed).\n\n");
    }
}

// The journal is made beside the image: where this user may write the image but not its
// folder, both are refused before the new file is built.
TEST(DiskImageCheck, AnImageFolderThisUserCannotWriteIsRefusedByBoth) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) GTEST_SKIP() << "runs as root, with a user nobody";
    const LivedInVolume v(fat16("Fat16"));
    // The folder is root's, which nobody may enter but not write; the image nobody's own.
    ASSERT_EQ(::chmod(v.folder.path.c_str(), 0755), 0);
    ASSERT_EQ(::chown(v.image.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ProcessOptions asNobody;
    asNobody.user = static_cast<int>(nobody->pw_uid);
    asNobody.group = static_cast<int>(nobody->pw_gid);
    if (runProcess(KEDRO_BINARY, {"--version"}, v.folder.path, "", asNobody).status != 0) {
        GTEST_SKIP() << "user nobody cannot reach the binary here";
    }
    bothRefused(v, "\a\n  Error writing journal file " + journalOf(v) + " : Permission denied\n\n\n", asNobody);
    // With the folder nobody's too, the same run goes ahead.
    ASSERT_EQ(::chown(v.folder.path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const ProcessResult result = kedroIn(v, false, asNobody);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(exchangeProblems(v), "");
}

// A damaged volume is refused by both before the image's line, as the run refuses it.
TEST(DiskImageCheck, ADamagedVolumeIsRefusedByBoth) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const LivedInVolume v(fat16("Fat16"));
    FatBytes fat = v.fat();
    const std::vector<std::uint32_t> chain = fat.chain(fat.find(v.serverPath).value().firstCluster);
    fat.setLink(chain.at(2), chain.at(1));  // the server file's chain loops
    const Bytes before = readBytes(v.image.path);
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "--check" : "the run");
        const ProcessResult result = kedroIn(v, check);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output, kBanner +
                                     "\a\n  ERROR: The FAT volume of drive C: in disk image disk.img is damaged (a cluster "
                                     "chain loops); check it with a disk checker first. Nothing was changed.\n\n");
        EXPECT_TRUE(readBytes(v.image.path) == before);
        EXPECT_FALSE(fileExists(journalOf(v)));
    }
}

// A container qemu-img check finds damaged (a qcow2 cut in half) is refused by both with
// the run's words, before the image's line; it is left as it was.
TEST(DiskImageCheck, ADamagedContainerIsRefusedByBoth) {
    if (!toolsForImagesInstalled() || !qemuToolsInstalled()) GTEST_SKIP() << "qemu-utils, mtools, dosfstools and fdisk are needed";
    const LivedInVolume v(fat16("Fat16"));
    const std::string image = v.folder / "disk.qcow2";
    qemuFormat("Qcow2WithASnapshot").make(v.folder, v.image.path, image);
    std::filesystem::resize_file(image, std::filesystem::file_size(image) / 2);
    const Bytes before = readBytes(image);
    std::string refusals[2];
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "--check" : "the run");
        const ProcessResult result = runProcess(
            KEDRO_BINARY, {"--image", "disk.qcow2", check ? "--check" : "--yes", v.loaderPath, v.serverPath}, v.folder.path);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.output.rfind(kBanner + "\a\n  ERROR: Disk image disk.qcow2 is damaged as a qcow2 image (", 0), 0u)
            << result.output;
        refusals[check ? 0 : 1] = result.output;
        EXPECT_TRUE(readBytes(image) == before);
    }
    EXPECT_EQ(refusals[0], refusals[1]) << "the run's words";
}

}  // namespace
}  // namespace kedro::testing

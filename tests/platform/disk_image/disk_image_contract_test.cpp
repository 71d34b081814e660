// The seam's promises inside a disk image: drive C: of a floppy, its files put and seen
// with mtools, the host's files on the POSIX layer. What the test puts in behind the
// platform's back it is told of, as no other program can change the image during a run.
#include "platform/contract_suite.h"

#include "platform/disk_image/disk_image_platform.h"
#include "platform/linux/linux_break_hold.h"
#include "platform/linux/linux_host_files.h"
#include "platform/linux/linux_platform.h"
#include "support/disk_image_peer.h"
#include "support/disk_images.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

class DiskImagePlace final : public ContractPlace {
public:
    DiskImagePlace() : image_(makeFloppy(folder_ / "disk.img")), platform_(host_, image_.path, services()) {
        ImageReports said;
        EXPECT_EQ(platform_.prepare({path("FILE.BIN")}, said), 0);
    }
    Platform& platform() override { return platform_; }
    std::unique_ptr<Platform> secondRun() override {
        return std::make_unique<DiskImagePlatform>(secondHost_, image_.path, ImageServices{secondFiles_, breaks_, nullptr});
    }
    bool secondRunGetsReady() override {
        DiskImagePlatform second(secondHost_, image_.path, ImageServices{secondFiles_, breaks_, nullptr});
        ImageReports said;
        return second.prepare({path("FILE.BIN")}, said) == 0;
    }
    std::string path(const std::string& name) const override { return "C:\\" + name; }
    // The fixtures are put into the image as the run holds it: what the run holds back is
    // in the image first, and the run reads the image anew.
    void put(const std::string& name, const std::string& bytes) override {
        EXPECT_EQ(DiskImagePlatformPeer::refillFromImage(platform_), 0);
        putFile(image_, drive(), path(name), Bytes(bytes.begin(), bytes.end()));
        DiskImagePlatformPeer::forgetListings(platform_);
    }
    // Read as the run holds the image: what it holds back for the commit included.
    std::optional<std::string> bytesOf(const std::string& name) override {
        const Handle h = platform_.openRead(path(name));
        if (h == kNoHandle) return std::nullopt;
        std::string bytes(static_cast<std::size_t>(std::max(platform_.length(h), 0)), '\0');
        const std::int32_t got = platform_.read(h, bytes.data(), static_cast<std::int32_t>(bytes.size()));
        platform_.close(h);
        if (got < 0) return std::nullopt;
        bytes.resize(static_cast<std::size_t>(got));
        return bytes;
    }
    // A folder comes with a file in it.
    void makeFolder(const std::string& name) override { put(name + "\\KEEP.BIN", ""); }

private:
    const Volume& drive() const { return image_.volumes[1]; }
    ImageServices services() { return ImageServices{files_, breaks_, nullptr}; }

    TempFolder folder_;
    DiskImage image_;
    LinuxPlatform host_, secondHost_;
    LinuxHostFiles files_, secondFiles_;
    LinuxBreakHold breaks_;
    DiskImagePlatform platform_;
};

PlatformCase diskImageCase() {
    PlatformCase image;
    image.name = "DiskImage";
    image.make = [] { return std::make_unique<DiskImagePlace>(); };
    image.missing = [] {
        return toolsForImagesInstalled() ? std::string() : std::string("mtools, dosfstools and fdisk are needed");
    };
    image.hardLinks = false;
    image.secondRun = SecondRun::IsRefusedAtStart;
    image.lockTellsAMissingFolder = false;
    image.replaceRefused = "replace() is refused in the image: the caller makes way by a rename";
    return image;
}

INSTANTIATE_TEST_SUITE_P(DiskImage, PlatformContract, ::testing::Values(diskImageCase()), caseName);

}  // namespace
}  // namespace kedro::testing

namespace kedro::testing {
namespace {

// A new file written in pieces that begin and end inside sectors, past its end and back over
// what it holds: the commit reads it back from the image and finds every byte it was given.
TEST(DiskImageNewFile, PiecesInsideSectorsAndGapsAreReadBackAsWritten) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    LinuxPlatform host;
    LinuxHostFiles files;
    LinuxBreakHold breaks;
    DiskImagePlatform platform(host, image.path, ImageServices{files, breaks, nullptr});
    ImageReports said;
    ASSERT_EQ(platform.prepare({"C:\\NEW.BIN"}, said), 0);
    const Handle h = platform.create("C:\\NEW.BIN");
    ASSERT_NE(h, kNoHandle);
    std::string expected;
    const auto writeAt = [&](std::uint32_t at, const std::string& bytes) {
        ASSERT_EQ(platform.seek(h, at), static_cast<std::int32_t>(at));
        ASSERT_EQ(platform.write(h, bytes.data(), static_cast<std::int32_t>(bytes.size())), static_cast<std::int32_t>(bytes.size()));
        if (expected.size() < at + bytes.size()) expected.resize(at + bytes.size(), '\0');
        expected.replace(at, bytes.size(), bytes);
    };
    writeAt(0, std::string(700, 'a'));
    writeAt(700, std::string(100, 'b'));     // on from inside a sector
    writeAt(300, std::string(1000, 'd'));    // back over what is there, inside sectors at both ends
    writeAt(2000, std::string(90, 'c'));     // past the end: a gap of zeros, the old last sector grown
    writeAt(2090, std::string(1, 'e'));
    ASSERT_EQ(platform.close(h), 0);
    ASSERT_EQ(platform.commitHeldChanges(), 0);
    const std::optional<Bytes> read = fileIn(image, image.volumes[1], "C:\\NEW.BIN");
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(read->begin(), read->end()), expected);
}

}  // namespace
}  // namespace kedro::testing

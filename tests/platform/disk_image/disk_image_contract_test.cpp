// The seam's promises inside a disk image: drive C: of a floppy, its files put and seen
// with mtools, the host's files on the POSIX layer. What the test puts in behind the
// platform's back it is told of, as no other program can change the image during a run.
#include "platform/contract_suite.h"

#include "platform/disk_image/disk_image_platform.h"
#include "platform/posix/posix_break_hold.h"
#include "platform/posix/posix_host_files.h"
#include "platform/posix/posix_platform.h"
#include "support/disk_images.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

class DiskImagePlace final : public ContractPlace {
public:
    DiskImagePlace() : image_(makeFloppy(folder_ / "disk.img")), platform_(host_, image_.path, services()) {
        const Platform::Preparation ready = platform_.prepareFor({path("FILE.BIN")});
        EXPECT_TRUE(ready.ready) << ready.text;
    }
    Platform& platform() override { return platform_; }
    std::unique_ptr<Platform> secondRun() override {
        return std::make_unique<DiskImagePlatform>(secondHost_, image_.path, ImageServices{secondFiles_, breaks_, nullptr});
    }
    std::string path(const std::string& name) const override { return "C:\\" + name; }
    // The fixtures are put into the image as the run holds it: what the run holds back is
    // in the image first, and the run reads the image anew.
    void put(const std::string& name, const std::string& bytes) override {
        EXPECT_EQ(platform_.refillFromImage(), 0);
        putFile(image_, drive(), path(name), Bytes(bytes.begin(), bytes.end()));
        platform_.forgetListings();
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
    PosixPlatform host_, secondHost_;
    PosixHostFiles files_, secondFiles_;
    PosixBreakHold breaks_;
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

// No mtools program is run: a whole exchange inside a disk image with a PATH whose only
// programs are mtools' names that fail loudly (and with an empty PATH) succeeds, none of
// them is started, and the real mtools and fsck.fat find the image as the exchange leaves it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/exchange_fixture.h"
#include "support/exchange_image.h"
#include "support/process.h"

namespace kedro::testing {
namespace {

// A folder of programs named as mtools' are, each of which notes that it was started in
// `marker` and fails.
std::string fakeMtools(const TempFolder& folder, const std::string& marker) {
    const std::string bin = folder / "fake-mtools";
    std::filesystem::create_directory(bin);
    for (const char* name : {"mtools", "mcopy", "mdir", "mren", "mdel", "mattrib", "mshowfat", "minfo", "mtype", "mmd",
                             "mrd", "mmove", "mlabel", "mformat", "mdu", "mcd"}) {
        const std::string path = bin + "/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"$0 $*\" >> '" << marker << "'\necho \"$0 must not run\" >&2\nexit 1\n";
        ::chmod(path.c_str(), 0755);
    }
    return bin;
}

TEST(DiskImageWithoutMtools, AWholeExchangeRunsNoMtoolsProgram) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const std::string marker = scene.folder / "mtools-started.txt";
    const std::string fake = fakeMtools(scene.folder, marker);
    // A program of it that is started is seen.
    ASSERT_EQ(runProcess("/usr/bin/env", {"PATH=" + fake, "mcopy", "-V"}, scene.folder.path).status, 1);
    ASSERT_TRUE(fileExists(marker));
    std::filesystem::remove(marker);
    for (const std::string& path : {fake, std::string()}) {
        SCOPED_TRACE("PATH=" + path);
        scene.reset();
        ProcessOptions options;
        options.captureErrors = true;
        const ProcessResult result = runProcess(
            "/usr/bin/env", {"PATH=" + path, KEDRO_BINARY, "--image", scene.image.path, scene.loaderPath, kServerInImage},
            scene.folder.path, "", options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, scene.runStart() +
                                     "\n\n  The new Loader file LOADER.EXE has been successfully installed.\n  The original "
                                     "Server file has been renamed to SERVER.OLD.\n  The earlier backup has been renamed to "
                                     "SERVER.OL1.\n\n");
        EXPECT_EQ(result.errors, "");
        EXPECT_FALSE(fileExists(marker)) << "started: " << (fileExists(marker) ? readWholeFile(marker) : "");
        // The real mtools and fsck.fat judge what the run left.
        for (const Volume& volume : scene.image.volumes) EXPECT_TRUE(volumeIsClean(scene.image, volume));
        const ImageFiles now = filesOf(scene.image);
        EXPECT_TRUE(now == scene.after) << differences(scene.after, now);
        EXPECT_FALSE(fileExists(scene.journal));
    }
}

}  // namespace
}  // namespace kedro::testing

// The exchange over the disk-image platform with each mtools call, and each flush of the
// image, failing in turn: the server file in the image is then the old one, or the new one
// with the old one as the backup (or, where the final rename failed, the old one as the
// backup and the complete new one under SERVER$$.SWP, as the message says), and the volume
// is consistent.
#include "platform/disk_image/disk_image_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>

#include "cli/run_sequence.h"
#include "platform/posix/posix_console.h"
#include "platform/posix/posix_platform.h"
#include "support/disk_images.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

struct FaultyMtools final : MtoolsRunner {
    std::size_t failAt = 0;
    std::vector<std::string> programs;
    std::vector<std::vector<std::string>> calls;  // the arguments of each
    MtoolsResult run(const std::string& program, const std::vector<std::string>& arguments) override {
        programs.push_back(program);
        calls.push_back(arguments);
        if (programs.size() == failAt) return MtoolsResult{1, "", program + ": injected failure"};
        return MtoolsRunner::run(program, arguments);
    }
};

const std::string kServerIn = "C:\\VXSERVER\\SERVER.EXE";
const std::string kBackupIn = "C:\\VXSERVER\\SERVER.OLD";
const std::string kTargetIn = "C:\\VXSERVER\\SERVER$$.SWP";

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome exchangeInImage(const TempFolder& folder, FaultyMtools& mtools, ScriptedSystemCalls& imageCalls) {
    ScriptedSystemCalls hostCalls;
    PosixPlatform host(hostCalls);
    PosixConsole console(hostCalls);
    Outcome outcome;
    {
        DiskImagePlatform platform(host, folder / "disk.img", mtools, imageCalls);
        outcome.status = runExchange(platform, console, {folder / "LOADER.EXE", kServerIn});
    }
    console.flushOutput();
    outcome.output = hostCalls.output();
    return outcome;
}

struct Pristine {
    TempFolder folder;
    LoaderSample loader;
    ServerSample server;
    Bytes serverBytes, newServer, earlierBackup = Bytes(50, 0xEB);
    std::string imageBytes;

    Pristine() {
        server.tailLength = 20000;
        serverBytes = samples::makeServer(server);
        newServer = expectedTarget(loader, server);
        const DiskImage image = makeFloppy(folder / "pristine.img");
        putFile(image, image.volumes[1], kServerIn, serverBytes);
        putFile(image, image.volumes[1], kBackupIn, earlierBackup);
        imageBytes = readWholeFile(image.path);
        samples::writeFile(folder / "LOADER.EXE", samples::makeLoader(loader));
    }

    // A fresh copy of the image for one run.
    DiskImage fresh(const TempFolder& run) const {
        std::filesystem::copy_file(folder / "LOADER.EXE", run / "LOADER.EXE");
        std::filesystem::copy_file(folder / "pristine.img", run / "disk.img");
        return DiskImage{run / "disk.img", {{'C', 0, 2880, "FAT12"}}, ""};
    }

    void check(const DiskImage& image, const Outcome& outcome) const {
        const Volume& c = image.volumes[0];
        const auto serverNow = fileIn(image, c, kServerIn);
        const auto backup = fileIn(image, c, kBackupIn);
        const auto target = fileIn(image, c, kTargetIn);
        if (outcome.status == 0) {
            EXPECT_EQ(serverNow, newServer);
            EXPECT_EQ(backup, serverBytes);
            EXPECT_FALSE(target.has_value());
        } else if (!serverNow) {
            // The two-rename path stopped between its renames, as the message says.
            EXPECT_NE(outcome.output.find("The new Server file name is " + kTargetIn), std::string::npos) << outcome.output;
            EXPECT_EQ(backup, serverBytes);
            EXPECT_EQ(target, newServer);
        } else {
            EXPECT_EQ(serverNow, serverBytes) << "a failed run leaves the old server file";
            EXPECT_TRUE(backup == earlierBackup || backup == serverBytes || !backup) << "the earlier backup goes whole";
            if (target) {
                EXPECT_EQ(target, newServer) << "only a complete new file ever reaches the image";
            }
        }
        if (outcome.status != 0) {
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.output.find('\a'), std::string::npos) << outcome.output;
        }
        EXPECT_TRUE(volumeIsClean(image, c));
    }
};

TEST(DiskImageFailurePoints, EachMtoolsCallAndEachFlushFailsInTurn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Pristine pristine;
    std::vector<std::string> programs;
    std::vector<std::size_t> flushes;
    {
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        const Outcome clean = exchangeInImage(run, mtools, calls);
        ASSERT_EQ(clean.status, 0) << clean.output;
        pristine.check(image, clean);
        programs = mtools.programs;
        for (std::size_t i = 0; i < calls.calls().size(); ++i) {
            if (calls.calls()[i].name == "fsync") flushes.push_back(i + 1);
        }
    }
    ASSERT_GE(programs.size(), 6u);
    ASSERT_GE(flushes.size(), 2u) << "the image is flushed before and after the renames";

    for (std::size_t n = 1; n <= programs.size(); ++n) {
        SCOPED_TRACE("mtools call " + std::to_string(n) + " (" + programs[n - 1] + ") fails");
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        mtools.failAt = n;
        ScriptedSystemCalls calls;
        const Outcome outcome = exchangeInImage(run, mtools, calls);
        pristine.check(image, outcome);
        if (n == 1) {
            // mtools' own words reach the message: the first call lists the root.
            EXPECT_EQ(outcome.output.substr(outcome.output.find("\a")),
                      "\a\n  Error opening file " + kServerIn + " : " + programs[0] + ": injected failure\n\n\n");
        }
    }
    for (const std::size_t call : flushes) {
        SCOPED_TRACE("flush of the image (system call " + std::to_string(call) + ") fails");
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        calls.plan(call, ScriptedSystemCalls::Fault::Fail);
        const Outcome outcome = exchangeInImage(run, mtools, calls);
        pristine.check(image, outcome);
    }
}

// The staging folders in `folder` (the tests' own folders there are named otherwise), each
// empty but for mtools' empty settings file; they are then removed.
int stagingFoldersIn(const std::string& folder) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("kedro-", 0) != 0 || name.rfind("kedro-test-", 0) == 0) continue;
        ++count;
        for (const auto& left : std::filesystem::directory_iterator(entry.path())) {
            EXPECT_EQ(left.path().filename(), MtoolsRunner::kSettingsFile) << "no staged copy is left in " << name;
            EXPECT_EQ(std::filesystem::file_size(left.path()), 0u);
        }
        std::filesystem::remove_all(entry.path());
    }
    return count;
}

// The image platform's own system calls (the image's open and lock, its reads, the staging
// folder made and removed, a staged file removed, the flushes) each fail in turn: the image
// is the old one or the new one, consistent, and no staged copy is left behind.
TEST(DiskImageFailurePoints, EachSystemCallOfTheImagePlatformFailsInTurn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Pristine pristine;
    const TempFolder staging;
    const char* saved = std::getenv("TMPDIR");
    const std::string savedTmp = saved ? saved : "";
    ::setenv("TMPDIR", staging.path.c_str(), 1);
    std::vector<SystemCall> cleanCalls;
    {
        TempFolder run;
        pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        ASSERT_EQ(exchangeInImage(run, mtools, calls).status, 0);
        cleanCalls = calls.calls();
    }
    for (const std::string name : {"open", "lockWholeFile", "fstat", "pread", "makeTemporaryFolder", "unlink", "fsync",
                                   "removeTree"}) {
        EXPECT_TRUE(std::any_of(cleanCalls.begin(), cleanCalls.end(), [&](const SystemCall& c) { return c.name == name; }))
            << name << " is among the calls";
    }
    for (std::size_t n = 1; n <= cleanCalls.size(); ++n) {
        SCOPED_TRACE("system call " + std::to_string(n) + " (" + cleanCalls[n - 1].name + " " + cleanCalls[n - 1].file +
                     ") fails");
        TempFolder run;
        const DiskImage image = pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls calls;
        calls.plan(n, ScriptedSystemCalls::Fault::Fail);
        const Outcome outcome = exchangeInImage(run, mtools, calls);
        pristine.check(image, outcome);
        // A staging folder that could not be removed is all a failed removal leaves.
        const int left = cleanCalls[n - 1].name == "removeTree" ? 1 : 0;
        EXPECT_EQ(stagingFoldersIn(staging.path), left) << "the staging folder is gone";
    }
    ::setenv("TMPDIR", savedTmp.c_str(), 1);
    if (!saved) ::unsetenv("TMPDIR");
}

// ---- Drives the image lacks, and what the listings tell.

// Every call with a path in a drive the image lacks fails as a missing folder does on any
// file system; none reaches a drive that is not there.
TEST(DiskImagePlatformCalls, APathInADriveTheImageLacksFailsAsAMissingFolderDoes) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    putFile(image, image.volumes[1], "C:\\FILE.BIN", Bytes(10, 1));
    PosixPlatform host;
    FaultyMtools mtools;
    DiskImagePlatform platform(host, image.path, mtools);
    ASSERT_TRUE(platform.prepareFor({"C:\\FILE.BIN"}).ready);
    const std::string lacking = "D:\\FILE.BIN";
    const auto failedWith = [&](long long result, int error) { return result < 0 && platform.lastError() == error; };
    struct Case {
        const char* call;
        std::function<long long()> make;
        int error;
    };
    const std::vector<Case> cases = {
        {"openRead", [&] { return static_cast<long long>(platform.openRead(lacking)); }, ENOENT},
        {"create", [&] { return static_cast<long long>(platform.create(lacking)); }, ENOENT},
        {"rename within it", [&] { return static_cast<long long>(platform.rename(lacking, "D:\\NEW.BIN")); }, ENOENT},
        {"rename from it", [&] { return static_cast<long long>(platform.rename(lacking, "C:\\NEW.BIN")); }, EXDEV},
        {"rename into it", [&] { return static_cast<long long>(platform.rename("C:\\FILE.BIN", "D:\\NEW.BIN")); }, EXDEV},
        {"remove", [&] { return static_cast<long long>(platform.remove(lacking)); }, ENOENT},
        {"canCreateIn", [&] { return static_cast<long long>(platform.canCreateIn(lacking)); }, ENOENT},
        {"flushDirectoryOf", [&] { return static_cast<long long>(platform.flushDirectoryOf(lacking)); }, ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        EXPECT_TRUE(failedWith(c.make(), c.error)) << "error " << platform.lastError();
    }
    EXPECT_EQ(platform.kindOf(lacking), PathKind::Missing);
    const Handle h = platform.openRead("C:\\FILE.BIN");
    ASSERT_NE(h, kNoHandle);
    EXPECT_EQ(platform.isSameFile(h, lacking), 0);
    EXPECT_EQ(platform.close(h), 0);
    EXPECT_EQ(fileIn(image, image.volumes[1], "C:\\FILE.BIN"), Bytes(10, 1));
    EXPECT_FALSE(fileIn(image, image.volumes[1], "C:\\NEW.BIN").has_value());
}

// The folder an mtools call changes: that of its last argument (mcopy in, mdel), or of
// both names (mren); empty for a call that changes nothing.
std::vector<std::string> foldersChangedBy(const std::string& program, const std::vector<std::string>& arguments) {
    const auto folderOf = [](const std::string& name) {
        const std::size_t slash = name.rfind('/');
        return slash <= 2 ? std::string("::/") : name.substr(0, slash);
    };
    const std::string& last = arguments.back();
    if (program == "mren") return {folderOf(arguments[arguments.size() - 2]), folderOf(last)};
    if ((program == "mcopy" || program == "mdel") && last.rfind("::", 0) == 0) return {folderOf(last)};
    return {};
}

TEST(DiskImageListings, EachFolderIsListedOnceUntilTheRunChangesIt) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const Pristine pristine;
    TempFolder run;
    const DiskImage image = pristine.fresh(run);
    FaultyMtools mtools;
    ScriptedSystemCalls calls;
    const Outcome outcome = exchangeInImage(run, mtools, calls);
    ASSERT_EQ(outcome.status, 0) << outcome.output;
    pristine.check(image, outcome);
    std::set<std::string> listed;
    std::size_t listings = 0;
    for (std::size_t i = 0; i < mtools.programs.size(); ++i) {
        const std::vector<std::string>& arguments = mtools.calls[i];
        if (mtools.programs[i] == "mdir") {
            ++listings;
            EXPECT_TRUE(listed.insert(arguments.back()).second) << arguments.back() << " listed again, unchanged";
        }
        for (const std::string& changed : foldersChangedBy(mtools.programs[i], arguments)) listed.erase(changed);
    }
    EXPECT_GE(listings, 2u) << "the root and VXSERVER";
}

// A missing name is known from the listings: mtools is never asked for it, so its words
// (in whatever language) never decide.
TEST(DiskImageListings, AMissingNameIsToldByTheListingsAlone) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    struct Case {
        const char* name;
        const char* server;
        std::vector<std::string> listings;
    };
    const std::vector<Case> cases = {
        {"a missing file", "C:\\VXSERVER\\NEW.EXE", {"::/", "::/VXSERVER"}},
        {"a missing folder", "C:\\NOWHERE\\SERVER.EXE", {"::/"}},
        {"a file taken for a folder", "C:\\VXSERVER\\SERVER.EXE\\SERVER.EXE", {"::/", "::/VXSERVER"}},
    };
    const Pristine pristine;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder run;
        pristine.fresh(run);
        FaultyMtools mtools;
        ScriptedSystemCalls hostCalls;
        PosixPlatform host(hostCalls);
        PosixConsole console(hostCalls);
        int status = -1;
        {
            DiskImagePlatform platform(host, run / "disk.img", mtools);
            status = runExchange(platform, console, {run / "LOADER.EXE", c.server});
        }
        console.flushOutput();
        EXPECT_EQ(status, 1);
        const std::string& output = hostCalls.output();
        EXPECT_EQ(output.substr(output.find('\a')),
                  std::string("\a\n  Error opening file ") + c.server + " : No such file or directory\n\n\n");
        // Listings, and the clusters of the folders they show, to read them.
        std::vector<std::string> listed;
        for (std::size_t i = 0; i < mtools.programs.size(); ++i) {
            if (mtools.programs[i] == "mshowfat") {
                EXPECT_EQ(std::string(c.server).find(mtools.calls[i].back().substr(3)), 3u) << "a folder on the path";
                continue;
            }
            EXPECT_EQ(mtools.programs[i], "mdir");
            listed.push_back(mtools.calls[i].back());
        }
        EXPECT_EQ(listed, c.listings);
    }
}

// A name with a letter of code page 850 goes into the image as DOS writes it, in upper
// case and in that code page, and is found there again.
TEST(DiskImageNames, AnAccentedNameIsWrittenInCodePage850AndFound) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    TempFolder folder;
    const DiskImage image = makeFloppy(folder / "disk.img");
    PosixPlatform host;
    FaultyMtools mtools;
    DiskImagePlatform platform(host, image.path, mtools);
    const std::string held = platform.commandLinePath("c:\\caf\xc3\xa9.exe");
    EXPECT_EQ(held, "C:\\CAF\xc3\x89.EXE");
    ASSERT_TRUE(platform.prepareFor({held}).ready);
    EXPECT_EQ(platform.kindOf(held), PathKind::Missing);
    const Handle h = platform.create(held);
    ASSERT_NE(h, kNoHandle);
    ASSERT_EQ(platform.write(h, "abc", 3), 3);
    ASSERT_EQ(platform.flush(h), 0);
    ASSERT_EQ(platform.close(h), 0);
    EXPECT_EQ(platform.kindOf(held), PathKind::RegularFile);
    EXPECT_EQ(platform.kindOf("C:\\CAF\xc3\xa9.EXE"), PathKind::RegularFile) << "as DOS, whatever the case";
    const Handle again = platform.openRead(held);
    ASSERT_NE(again, kNoHandle);
    char bytes[4] = {};
    EXPECT_EQ(platform.read(again, bytes, 4), 3);
    EXPECT_EQ(std::string(bytes), "abc");
    EXPECT_EQ(platform.close(again), 0);
    // The directory entry, once the run's changes are in the image: the short name alone,
    // É as 0x90.
    ASSERT_TRUE(platform.commitChanges().done);
    const std::string all = readWholeFile(image.path);
    EXPECT_NE(all.find(std::string("CAF\x90    EXE\x20", 12)), std::string::npos);
}

}  // namespace
}  // namespace kedro::testing

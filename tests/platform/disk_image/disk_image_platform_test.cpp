// The image platform over the POSIX host files: each system call it makes in an exchange
// failing in turn (the image is then the old one or the new one, its volumes consistent), a
// path in a drive the image lacks (it fails as a path in a missing folder does), and a name
// with a letter of code page 850 (written as DOS writes it, and found again).
#include "platform/disk_image/disk_image_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>

#include "cli/image_words.h"
#include "cli/options.h"
#include "platform/linux/linux_break_hold.h"
#include "platform/linux/linux_console.h"
#include "platform/linux/linux_host_files.h"
#include "platform/linux/linux_platform.h"
#include "support/disk_images.h"
#include "support/exchange_image.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"
#include "support/loop_points.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

std::string callName(const SystemCall& call) { return call.name + " " + call.file; }

// ---- Each system call failing in turn.

// The faults tried on each call: every call fails; a write also finds the disk full, and a
// read or a write comes up short (which the host file must carry on from).
std::vector<Fault> faultsFor(const SystemCall& call) {
    if (call.name == "pwrite") return {Fault::Fail, Fault::DiskFull, Fault::Short};
    if (call.name == "pread") return {Fault::Fail, Fault::Short};
    return {Fault::Fail};
}

const char* faultName(Fault fault) {
    switch (fault) {
        case Fault::Fail: return "fails";
        case Fault::DiskFull: return "finds the disk full";
        case Fault::Short: return "comes up short";
        default: return "?";
    }
}

const std::string kTargetInImage = "C:\\VXSERVER\\SERVER$$.SWP";
const std::string kBackupInImage = "C:\\VXSERVER\\SERVER.OLD";
const std::string kEarlierInImage = "C:\\VXSERVER\\SERVER.OL1";

bool isPrefixOf(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// What a run left in the scene's image, once a later run's recovery has looked at it: the
// new image (true), or the old one (false). As in a folder of the host, a run that failed
// while it built the new file, or at the renames, leaves the new file's bytes so far under
// SERVER$$.SWP and the earlier backup perhaps moved on to SERVER.OL1; one that stopped between the renames leaves the old file as SERVER.OLD and
// the new one under SERVER$$.SWP, and says so. Anything else, a journal left or a volume that
// is not clean adds a failure.
bool newOrOld(const ExchangeImage& scene, const RunOutcome& outcome) {
    {
        LinuxPlatform host;
        LinuxHostFiles files;
        LinuxBreakHold breaks;
        DiskImagePlatform platform(host, scene.image.path, ImageServices{files, breaks, nullptr});
        ImageReports said;
        EXPECT_EQ(platform.prepare({kServerInImage}, said), 0) << wordsOf(said);
    }
    EXPECT_FALSE(fileExists(scene.journal));
    for (const Volume& volume : scene.image.volumes) EXPECT_TRUE(volumeIsClean(scene.image, volume));
    ImageFiles now = filesOf(scene.image);
    if (now == scene.after) return true;
    ImageFiles betweenRenames = scene.after;
    betweenRenames.erase(kServerInImage);
    betweenRenames[kTargetInImage] = scene.newServer;
    if (now == betweenRenames) {
        EXPECT_NE(outcome.output.find("The new Server file name is " + kTargetInImage), std::string::npos);
        return true;
    }
    const auto target = now.find(kTargetInImage);
    if (target != now.end()) {
        EXPECT_TRUE(isPrefixOf(target->second, scene.newServer)) << "the new file's bytes so far";
        now.erase(target);
    }
    // The earlier backup goes to its new name first.
    const auto earlier = now.find(kEarlierInImage);
    if (earlier != now.end() && now.count(kBackupInImage) == 0) {
        now[kBackupInImage] = earlier->second;
        now.erase(kEarlierInImage);
    }
    EXPECT_TRUE(now == scene.before) << "neither the old image nor the new one:" << differences(scene.before, now);
    return false;
}

TEST(DiskImageFailurePoints, EachSystemCallOfTheImagePlatformFailsInTurn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    std::vector<SystemCall> clean;
    {
        ScriptedSystemCalls calls;
        const RunOutcome outcome = scene.run(calls);
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        ASSERT_TRUE(scene.isOldOrNew()) << "a clean run makes the exchange";
        clean = calls.calls();
    }
    // The image's opening, lock and layout, the journal made and removed, the data, the
    // metadata and the flushes: all of them come through the calls.
    std::set<std::string> names;
    for (const SystemCall& call : clean) names.insert(call.name);
    for (const char* name : {"realpath", "open", "lockWholeFile", "fstat", "lstat", "pread", "pwrite", "fsync",
                             "renameNoReplace", "unlink", "close"}) {
        EXPECT_EQ(names.count(name), 1u) << name << " is among the calls";
    }
    std::size_t failed = 0, succeeded = 0;
    for (std::size_t n = 1; n <= clean.size(); ++n) {
        for (const Fault fault : faultsFor(clean[n - 1])) {
            SCOPED_TRACE("system call " + std::to_string(n) + " (" + callName(clean[n - 1]) + ") " + faultName(fault));
            countPoint("disk_image_platform/exchange");
            scene.reset();
            ScriptedSystemCalls calls;
            calls.plan(n, fault);
            const RunOutcome outcome = scene.run(calls);
            const bool fresh = newOrOld(scene, outcome);
            if (fault == Fault::Short) {
                // A short read or write is carried on from: the run does not see it.
                EXPECT_EQ(outcome.status, 0) << outcome.output;
                EXPECT_TRUE(fresh);
            }
            if (outcome.status == 0) {
                ++succeeded;
                EXPECT_TRUE(fresh) << "a run that says it succeeded made the exchange";
                EXPECT_EQ(outcome.output.find('\a'), std::string::npos) << outcome.output;
            } else {
                ++failed;
                EXPECT_EQ(outcome.status, 1);
                EXPECT_NE(outcome.output.find('\a'), std::string::npos) << "a failure is told: " << outcome.output;
            }
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "the run said:\n" << outcome.output;
                return;  // one call's story is enough to read
            }
        }
    }
    EXPECT_GT(failed, 0u);
    EXPECT_GT(succeeded, 0u);
}

// --check reads the image under an inspection's locks and writes nothing: each of its calls
// failing in turn ends it with its message or lets it pass, and the image is never changed.
TEST(DiskImageFailurePoints, EachSystemCallOfAnInspectionFailsInTurn) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const std::vector<std::string> check{"--image", scene.image.path, "--check", scene.loaderPath, kServerInImage};
    std::vector<SystemCall> clean;
    {
        ScriptedSystemCalls calls;
        const RunOutcome outcome = scene.runArguments(check, calls);
        ASSERT_EQ(outcome.status, 0) << outcome.output;
        clean = calls.calls();
    }
    std::set<std::string> names;
    for (const SystemCall& call : clean) names.insert(call.name);
    for (const char* name : {"open", "lockBytes", "lockInTheWay", "pread", "access"}) {
        EXPECT_EQ(names.count(name), 1u) << name << " is among the calls";
    }
    EXPECT_EQ(names.count("pwrite"), 0u);
    std::size_t refused = 0;
    for (std::size_t n = 1; n <= clean.size(); ++n) {
        SCOPED_TRACE("system call " + std::to_string(n) + " (" + callName(clean[n - 1]) + ") fails");
        countPoint("disk_image_platform/inspection");
        ScriptedSystemCalls calls;
        calls.plan(n, Fault::Fail);
        const RunOutcome outcome = scene.runArguments(check, calls);
        if (outcome.status != 0) {
            ++refused;
            EXPECT_EQ(outcome.status, 1);
            EXPECT_NE(outcome.output.find('\a'), std::string::npos) << outcome.output;
        }
        EXPECT_EQ(readWholeFile(scene.image.path), scene.pristine);
        EXPECT_FALSE(fileExists(scene.journal));
        if (::testing::Test::HasFailure()) return;
    }
    EXPECT_GT(refused, 0u);
}

// ---- A drive the image lacks.

// The image platform on the scene's image, over the POSIX host files.
struct OpenedImage {
    LinuxPlatform host;
    LinuxHostFiles files;
    LinuxBreakHold breaks;
    DiskImagePlatform platform;
    explicit OpenedImage(const std::string& image) : platform(host, image, ImageServices{files, breaks, nullptr}) {}
};

// Every call with a path in a drive the image lacks fails as the same call with a path in a
// missing folder of the host does; none reaches a drive that is not there. A rename between
// a drive and another fails as one between two file systems.
TEST(DiskImagePlatformCalls, APathInADriveTheImageLacksFailsAsAMissingFolderDoes) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    OpenedImage opened(scene.image.path);
    DiskImagePlatform& image = opened.platform;
    ImageReports said;
    ASSERT_EQ(image.prepare({kServerInImage}, said), 0);
    LinuxPlatform hostAlone;
    const std::string missing = scene.folder / "NOWHERE/FILE.BIN";
    const std::string lacking = "E:\\FILE.BIN";  // the image has C: and D:
    struct Case {
        const char* call;
        std::function<long long(Platform&, const std::string&)> make;
    };
    const std::vector<Case> cases = {
        {"openRead", [](Platform& p, const std::string& path) { return static_cast<long long>(p.openRead(path)); }},
        {"create", [](Platform& p, const std::string& path) { return static_cast<long long>(p.create(path)); }},
        {"rename", [](Platform& p, const std::string& path) { return static_cast<long long>(p.rename(path, path + "X")); }},
        {"remove", [](Platform& p, const std::string& path) { return static_cast<long long>(p.remove(path)); }},
        {"mayCreateIn", [](Platform& p, const std::string& path) { return p.mayCreateIn(path) ? 0LL : -1LL; }},
        {"flushDirectoryOf", [](Platform& p, const std::string& path) { return static_cast<long long>(p.flushDirectoryOf(path)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        const long long onHost = c.make(hostAlone, missing);
        ASSERT_LT(onHost, 0) << "the host refuses a path in a missing folder";
        ASSERT_EQ(hostAlone.lastError(), ENOENT);
        EXPECT_LT(c.make(image, lacking), 0);
        EXPECT_EQ(image.lastError(), ENOENT) << errorTextFor(image.lastError());
        EXPECT_FALSE(image.takeReport()) << "no report of its own: the caller's message tells it";
    }
    // The host has no room to tell; a drive that is not there has none.
    EXPECT_FALSE(image.hasRoomFor(lacking, 1000));
    EXPECT_EQ(image.lastError(), ENOENT);
    EXPECT_EQ(hostAlone.kindOf(missing), PathKind::Missing);
    EXPECT_EQ(image.kindOf(lacking), PathKind::Missing);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {lacking, kServerInImage + "X"}, {kServerInImage, "E:\\SERVER.EXE"}, {"D:\\NOTES.TXT", "C:\\NOTES.TXT"}}) {
        SCOPED_TRACE(from + " to " + to);
        EXPECT_EQ(image.rename(from, to), -1);
        EXPECT_EQ(image.lastError(), EXDEV);
    }
    const Handle server = image.openRead(kServerInImage);
    ASSERT_NE(server, kNoHandle);
    bool same = true;
    EXPECT_EQ(image.sameFile(server, lacking, same), 0);
    EXPECT_FALSE(same);
    EXPECT_EQ(image.close(server), 0);
    ASSERT_EQ(image.commitHeldChanges(), 0);
    EXPECT_EQ(readWholeFile(scene.image.path), scene.pristine) << "nothing was written";
    EXPECT_FALSE(fileExists(scene.journal));
}

// ---- Names in code page 850.

// A name with a letter of code page 850 goes into the image as DOS writes it, in upper case
// and in that code page, and is found there again, in any case; mtools reads it back.
TEST(DiskImageNames, AnAccentedNameIsWrittenInCodePage850AndFound) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    const std::string held = "C:\\VXSERVER\\CAF\xc3\x89.EXE";  // CAFÉ.EXE
    const std::string data = "bytes of the file with an accented name";
    {
        OpenedImage opened(scene.image.path);
        DiskImagePlatform& image = opened.platform;
        EXPECT_EQ(image.commandLinePath("c:\\vxserver\\caf\xc3\xa9.exe"), held) << "held in upper case, as DOS holds it";
        ImageReports said;
        ASSERT_EQ(image.prepare({held}, said), 0);
        EXPECT_EQ(image.kindOf(held), PathKind::Missing);
        const Handle h = image.create(held);
        ASSERT_NE(h, kNoHandle) << errorTextFor(image.lastError());
        ASSERT_EQ(image.write(h, data.data(), static_cast<std::int32_t>(data.size())), static_cast<std::int32_t>(data.size()));
        ASSERT_EQ(image.close(h), 0);
        EXPECT_EQ(image.kindOf(held), PathKind::RegularFile);
        EXPECT_EQ(image.kindOf("C:\\VXSERVER\\CAF\xc3\xa9.EXE"), PathKind::RegularFile) << "as DOS, whatever the case";
        ASSERT_EQ(image.commitHeldChanges(), 0) << wordsOf(image.takeReport());
    }
    EXPECT_FALSE(fileExists(scene.journal));
    // The folder entry holds the short name alone, É as 0x90.
    EXPECT_NE(readWholeFile(scene.image.path).find(std::string("CAF\x90    EXE\x20", 12)), std::string::npos);
    EXPECT_TRUE(volumeIsClean(scene.image, scene.image.volumes[0]));
    // mtools, told the code page, names it as DOS does and reads it back.
    ImageFiles expected = scene.before;
    expected["C:\\VXSERVER\\CAF\xc3\x89.EXE"] = Bytes(data.begin(), data.end());
    const ImageFiles now = filesOf(scene.image);
    EXPECT_TRUE(now == expected) << differences(expected, now);
    // A second platform, opened on the image as it now is, finds it.
    OpenedImage again(scene.image.path);
    ImageReports said;
    ASSERT_EQ(again.platform.prepare({held}, said), 0);
    const Handle h = again.platform.openRead("c:\\vxserver\\caf\xc3\xa9.exe");
    ASSERT_NE(h, kNoHandle);
    std::string back(data.size() + 10, '\0');
    EXPECT_EQ(again.platform.read(h, back.data(), static_cast<std::int32_t>(back.size())), static_cast<std::int32_t>(data.size()));
    EXPECT_EQ(back.substr(0, data.size()), data);
    EXPECT_EQ(again.platform.close(h), 0);
}

}  // namespace
}  // namespace kedro::testing

// What stands at a working name: a leftover the run may remove only where it is a plain file
// with one name, no input, beside a server file still there; anything else stays. Every file
// where a name is refused keeps its bytes.
#include <gtest/gtest.h>

#include <functional>

#include "support/exchange_fixture.h"
#include "swap/leftovers.h"
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/linux/linux_platform.h"
#include "support/process.h"
#endif

namespace kedro::testing {
namespace {

const std::string kName = "C:\\VXSERVER\\SERVER$$.SWP";
// Exists in each case, so that a hard link can make the working name its second name.
const std::string kElsewhere = "D:\\KEEP.DAT";

// Gives a failed comparison a name to print instead of a number. The switch has no default, so a
// compiler can warn about an enumerator without a case; the last return covers a value that
// matches none.
const char* verdictName(AtWorkingName verdict) {
    switch (verdict) {
        case AtWorkingName::Free: return "Free";
        case AtWorkingName::Leftover: return "Leftover";
        case AtWorkingName::InTheWay: return "InTheWay";
        case AtWorkingName::Unremovable: return "Unremovable";
        case AtWorkingName::Untold: return "Untold";
    }
    return "?";
}

TEST(Leftovers, OnlyAPlainFileWithOneNameThatIsNoInputBesideTheServerIsALeftover) {
    struct Case {
        const char* name;
        // Runs after the loader and the server file have been opened, so it may take their names
        // away while the handles still tell which files they are.
        std::function<void(MemoryPlatform&, Handle loader, Handle server)> prepare;
        AtWorkingName verdict;
    };
    const std::vector<Case> cases = {
        {"nothing there", [](MemoryPlatform&, Handle, Handle) {}, AtWorkingName::Free},
        {"a plain file", [](MemoryPlatform& p, Handle, Handle) { p.putFile(kName, Bytes(900, 1)); },
         AtWorkingName::Leftover},
        {"a second name of a file elsewhere",
         [](MemoryPlatform& p, Handle, Handle) { p.linkFile(kElsewhere, kName); }, AtWorkingName::InTheWay},
        {"the loader by identity, under this name alone",
         [](MemoryPlatform& p, Handle, Handle) {
             // With its first name removed, the loader is a plain file with one name, just as a
             // leftover is. Only comparing its identity with the open loader handle tells the two
             // apart.
             p.linkFile(kLoader, kName);
             p.remove(kLoader);
         },
         AtWorkingName::InTheWay},
        {"a plain file beside a server file that lost its name",
         [](MemoryPlatform& p, Handle, Handle) {
             // The same file as in the plain case; the verdict differs because kServer no longer
             // exists, although the server handle is still open.
             p.putFile(kName, Bytes(900, 1));
             p.remove(kServer);
         },
         AtWorkingName::InTheWay},
        {"a name that cannot be looked at",
         [](MemoryPlatform& p, Handle, Handle) {
             p.putFile(kName, Bytes(900, 1));
             // The count is read after the file is placed, so the fault falls on the next counted
             // operation, within the judgement.
             p.injectFault(p.operationCount() + 1, MemoryPlatform::Fault::Fail);
         },
         AtWorkingName::Untold},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        exchange.place();
        MemoryPlatform& platform = exchange.platform;
        platform.putFile(kElsewhere, Bytes(700, 4));
        const Handle loader = platform.openRead(kLoader);
        const Handle server = platform.openRead(kServer);
        c.prepare(platform, loader, server);
        // Taken after prepare, so it holds the case's own changes and a difference can only come
        // from the judgement.
        std::map<std::string, Bytes> before;
        for (const std::string& name : platform.fileNames()) before[name] = platform.file(name);
        EXPECT_STREQ(verdictName(judgeWorkingName(platform, kName, loader, server, kServer)), verdictName(c.verdict));
        std::map<std::string, Bytes> after;
        for (const std::string& name : platform.fileNames()) after[name] = platform.file(name);
        EXPECT_EQ(after, before) << "a judgement changes nothing";
        platform.close(loader);
        platform.close(server);
    }
}

#ifndef _WIN32
TEST(Leftovers, OnTheRealLayerAFolderALinkAFifoAndASecondNameStayWhereAPlainFileIsALeftover) {
    struct Case {
        const char* name;
        // False when the object could not be made. The ASSERT_TRUE on it then ends the test, since
        // with nothing at the name the verdict would be about a free name.
        std::function<bool(const TempFolder&)> prepare;
        AtWorkingName verdict;
        int keepNames;  // the names of KEEP.DAT, a file of the user's beside
    };
    // The symlink's target is relative and resolves from the link's own folder to KEEP.DAT. A
    // judgement that followed the link would find a plain file with one name and take it for a
    // leftover.
    const std::vector<Case> cases = {
        {"a plain file", [](const TempFolder& f) { return samples::writeFile(f / "SERVER$$.BAK", Bytes(900, 1)); },
         AtWorkingName::Leftover, 1},
        {"a second name",
         [](const TempFolder& f) { return ::link((f / "KEEP.DAT").c_str(), (f / "SERVER$$.BAK").c_str()) == 0; },
         AtWorkingName::InTheWay, 2},
        {"a folder", [](const TempFolder& f) { return ::mkdir((f / "SERVER$$.BAK").c_str(), 0755) == 0; },
         AtWorkingName::InTheWay, 1},
        {"a link", [](const TempFolder& f) { return ::symlink("KEEP.DAT", (f / "SERVER$$.BAK").c_str()) == 0; },
         AtWorkingName::InTheWay, 1},
        {"a FIFO", [](const TempFolder& f) { return ::mkfifo((f / "SERVER$$.BAK").c_str(), 0600) == 0; },
         AtWorkingName::InTheWay, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        ASSERT_TRUE(samples::writeFile(folder / "KEEP.DAT", Bytes(700, 4)));
        ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", Bytes(800, 2)));
        ASSERT_TRUE(samples::writeFile(folder / "SERVER.EXE", Bytes(600, 3)));
        ASSERT_TRUE(c.prepare(folder));
        LinuxPlatform platform;
        const Handle loader = platform.openRead(folder / "LOADER.EXE");
        const Handle server = platform.openRead(folder / "SERVER.EXE");
        EXPECT_STREQ(verdictName(judgeWorkingName(platform, folder / "SERVER$$.BAK", loader, server, folder / "SERVER.EXE")),
                     verdictName(c.verdict));
        EXPECT_EQ(readWholeFile(folder / "KEEP.DAT"), std::string(700, '\4'));
        // symlink_status looks at the name itself without following it, so the link counts as
        // there whatever its target.
        EXPECT_NE(std::filesystem::symlink_status(folder / "SERVER$$.BAK").type(), std::filesystem::file_type::not_found);
        // A hard link raises the count to 2 and a symlink leaves it at 1; had the second name been
        // removed, the count would be back at 1.
        EXPECT_EQ(platform.nameCountOf(folder / "KEEP.DAT"), c.keepNames);
        platform.close(loader);
        platform.close(server);
    }
}
#endif

}  // namespace
}  // namespace kedro::testing

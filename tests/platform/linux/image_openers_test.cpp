// Another process with the image open is seen, whether it reads or writes it and whether
// or not leases are to be had, and named by its executable; this process's own second
// descriptor is no other opener.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/image_openers.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

TEST(ImageOpeners, AnotherProcessIsNamedAndThisOnesOwnDescriptorIsNone) {
    TempFolder folder;
    const std::string image = folder / "disk.img";
    std::ofstream(image) << std::string(4096, 'x');
    struct Case {
        const char* name;
        int holderFlags;     // -1: no holder
        bool secondOwnDescriptor = false;
        bool leasesRefused = false;  // a file system without them: fcntl gives EINVAL
        int result;
        bool procHidden = false;  // /proc cannot be listed, as another namespace's processes are not seen
    };
    const Case cases[] = {
        {"nobody else", -1, false, false, 0},
        {"a writer", O_RDWR, false, false, EBUSY},
        {"a reader", O_RDONLY, false, false, EBUSY},
        {"a writer, without leases", O_RDWR, false, true, EBUSY},
        {"nobody, without leases", -1, false, true, 0},
        {"this process's own second descriptor", -1, true, false, 0},
        {"a writer that cannot be seen", O_RDWR, false, false, EBUSY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FileHolder> holder;
        if (c.holderFlags >= 0) holder = std::make_unique<FileHolder>(image, c.holderFlags);
        const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const int second = c.secondOwnDescriptor ? ::open(image.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        ScriptedSystemCalls calls;
        if (c.leasesRefused) calls.refuse("fcntl", EINVAL);
        if (c.procHidden) calls.refuse("listFolder", EACCES);
        OtherOpener who;
        EXPECT_EQ(otherOpenersOf(calls, fd, who), c.result);
        // A lease granted tells alone: /proc is looked into only where it is refused or not to be had.
        bool scanned = false;
        for (const SystemCall& call : calls.calls()) scanned = scanned || call.name == "listFolder";
        EXPECT_EQ(scanned, c.holderFlags >= 0 || c.secondOwnDescriptor || c.leasesRefused);
        if (holder && !c.procHidden) {
            EXPECT_EQ(who.program, "sleep");
            EXPECT_EQ(who.process, holder->pid);
        } else {
            EXPECT_EQ(who.program, "");
            EXPECT_EQ(who.process, 0);
        }
        if (second >= 0) ::close(second);
        // The lease was given back: the holder's kind of open does not wait.
        const int again = ::open(image.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(again, 0);
        ::close(again);
        ::close(fd);
    }
}

}  // namespace
}  // namespace kedro::testing

// kedro --image IMAGE --discard-journal, through the binary, on the journal of an exchange
// stopped dead at a chosen system call: for each verdict a recovery would reach (nothing
// written, put back half way, finished, and bytes the exchange neither found nor wrote) the
// line says what it would have done, the journal goes, the status is 0 and the image is left
// byte for byte as it was. Without a journal, it says so.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "platform/disk_image/journal_file.h"
#include "platform/disk_image/journal_format.h"
#include "support/exchange_fixture.h"
#include "support/exchange_image.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

using Fault = ScriptedSystemCalls::Fault;

// The number (from 1) of the first call named `name` on `file` after call `after`; 0 when none.
std::size_t callAfter(const std::vector<SystemCall>& calls, std::size_t after, const std::string& name,
                      const std::string& file) {
    for (std::size_t n = after + 1; n <= calls.size(); ++n) {
        if (calls[n - 1].name == name && calls[n - 1].file == file) return n;
    }
    return 0;
}

// The exchange run in a child stopped dead at call `n`, as `fault` says: whether it was.
bool stoppedAt(const ExchangeImage& scene, std::size_t n, Fault fault) {
    const pid_t child = ::fork();
    if (child == 0) {
        ScriptedSystemCalls calls;
        calls.plan(n, fault);
        scene.run(calls);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// A byte changed in the first sector the journal holds an original of: the image then holds
// there what the exchange neither found nor wrote.
void changeAJournalledSector(const ExchangeImage& scene) {
    Journal journal;
    ASSERT_EQ(decodeJournal(readWholeFile(scene.journal), journal), JournalReading::Whole);
    for (const SectorRecord& record : journal.sectors) {
        if (record.originals.empty()) continue;
        std::fstream image(scene.image.path, std::ios::in | std::ios::out | std::ios::binary);
        const auto at = static_cast<std::streamoff>(record.offset + 100);  // a raw image: the disk's offsets are the file's
        image.seekg(at);
        const char byte = static_cast<char>(image.get() ^ 0x5a);
        image.seekp(at);
        image.put(byte);
        return;
    }
    FAIL() << "the journal holds no original";
}

TEST(DiskImageDiscardJournal, EachVerdictIsToldAndTheImageLeftAsItIs) {
    if (!toolsForImagesInstalled()) GTEST_SKIP() << "mtools, dosfstools and fdisk are needed";
    const ExchangeImage scene;
    std::vector<SystemCall> clean;
    {
        ScriptedSystemCalls calls;
        ASSERT_EQ(scene.run(calls).status, 0);
        clean = calls.calls();
    }
    const std::string image = scene.image.path;
    // The journal stands once its draft is renamed into place; the image's metadata is written
    // after it, and the journal removed last.
    const std::size_t placed = callAfter(clean, 0, "renameNoReplace", journalDraftPathOf(scene.journal));
    ASSERT_NE(placed, 0u);
    const std::size_t firstWrite = callAfter(clean, placed, "pwrite", image);
    ASSERT_NE(firstWrite, 0u);
    const std::size_t removal = callAfter(clean, placed, "unlink", scene.journal);
    ASSERT_NE(removal, 0u);
    ASSERT_LT(callAfter(clean, firstWrite, "pwrite", image), removal) << "more than one write, so that one is half way";

    struct Case {
        const char* name;
        std::size_t call;
        Fault fault;
        std::function<void()> then;  // what else happens to the image before the discard
        std::string would;
    };
    const std::vector<Case> cases = {
        {"nothing written", placed, Fault::StopAfter, [] {}, "found nothing written and put nothing back"},
        {"half written", firstWrite, Fault::StopAfter, [] {},
         "put the disk image back as it was before the interrupted exchange"},
        {"finished", removal, Fault::StopBefore, [] {}, "found the interrupted exchange finished and put nothing back"},
        {"neither found nor written", placed, Fault::StopAfter, [&] { changeAJournalledSector(scene); },
         "put nothing back: the image holds bytes the exchange neither found nor wrote"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        scene.reset();
        ASSERT_TRUE(stoppedAt(scene, c.call, c.fault));
        ASSERT_TRUE(fileExists(scene.journal));
        c.then();
        const std::string before = readWholeFile(image);
        ProcessOptions options;
        options.captureErrors = true;
        const ProcessResult result = runProcess(KEDRO_BINARY, {"--image", image, "--discard-journal"}, scene.folder.path, "", options);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.output, kBanner + "  Journal " + scene.journal + " would have " + c.would +
                                     "; it was removed, and the image left as it is.\n");
        EXPECT_EQ(result.errors, "");
        EXPECT_FALSE(fileExists(scene.journal));
        EXPECT_FALSE(fileExists(journalDraftPathOf(scene.journal)));
        EXPECT_TRUE(readWholeFile(image) == before) << "the image is left byte for byte as it is";
    }

    // With no journal, nothing to drop.
    scene.reset();
    const ProcessResult result = runProcess(KEDRO_BINARY, {"--image", image, "--discard-journal"}, scene.folder.path);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kBanner + "  Disk image " + image + " has no journal; nothing was changed.\n");
    EXPECT_TRUE(readWholeFile(image) == scene.pristine);
}

}  // namespace
}  // namespace kedro::testing

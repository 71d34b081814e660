// Two runs in one folder, the second made whole while the first is held at one chosen system
// call, for every call of the first: two exchanges, two restores, and an exchange beside a
// restore, in a folder that can be locked and in one this user may write but not read (mode
// 0300). The original server file and every backup are whole afterwards, and every success
// told is true of the files.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "cli/run_sequence.h"
#include "platform/linux/linux_console.h"
#include "platform/linux/linux_platform.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

enum class Kind { Exchange, Restore };

struct Outcome {
    int status = -1;
    std::string output;
};

// One whole run over the real files, through `calls`.
Outcome runOnce(Kind kind, const std::string& folder, ScriptedSystemCalls& calls) {
    Outcome outcome;
    {
        LinuxPlatform platform(calls);
        LinuxConsole console(calls);
        RunSettings yes;
        yes.answer = AnswerAhead::Yes;
        outcome.status = kind == Kind::Exchange
                             ? kedro::runExchange(platform, console, {folder + "/LOADER.EXE", folder + "/SERVER.EXE"}, yes)
                             : kedro::runRestore(platform, console, {folder + "/SERVER.EXE"});
        console.flushOutput();
    }
    outcome.output = calls.output();
    return outcome;
}

std::map<std::string, Bytes> filesIn(const std::string& folder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string text = readWholeFile(entry.path().string());
        files[entry.path().filename().string()] = Bytes(text.begin(), text.end());
    }
    return files;
}

struct Versions {
    LoaderSample loader;
    ServerSample original, older;
    Bytes loaderBytes, originalBytes, olderBytes;
    Versions() {
        older.osImageOffset = 6200;
        older.linkNodes = {300, 900};
        loaderBytes = samples::makeLoader(loader);
        originalBytes = samples::makeServer(original);
        olderBytes = samples::makeServer(older);
    }
};

// Every version is somewhere, nothing of the program's is left, and a success is true.
void checkFolder(const Versions& v, const std::string& folder, const Outcome& a, Kind aKind, const Outcome& b, Kind bKind) {
    const auto files = filesIn(folder);
    const Bytes fromOriginal = expectedTarget(v.loader, v.original);
    const Bytes fromOlder = expectedTarget(v.loader, v.older);
    int original = 0, older = 0;
    for (const auto& [name, bytes] : files) {
        EXPECT_TRUE(name == "LOADER.EXE" || name == "SERVER.EXE" || name == "SERVER.OLD" || name == "SERVER.OL1" ||
                    name == "SERVER.OL2")
            << "left behind: " << name;
        original += bytes == v.originalBytes;
        older += bytes == v.olderBytes;
    }
    EXPECT_GE(original, 1) << "the original server file is kept";
    EXPECT_GE(older, 1) << "the earlier backup is kept";
    ASSERT_TRUE(files.count("SERVER.EXE")) << "a server file at the end";
    const Bytes& server = files.at("SERVER.EXE");
    for (const auto& [outcome, kind] : {std::pair{&a, aKind}, std::pair{&b, bKind}}) {
        if (outcome->status != 0 || kind != Kind::Exchange) continue;
        if (outcome->output.find("successfully installed") == std::string::npos) continue;
        // The run that installed last, or one a restore then undid: what it installed is there.
        bool there = false;
        for (const auto& [name, bytes] : files) there = there || bytes == fromOriginal || bytes == fromOlder;
        EXPECT_TRUE(there) << "a success told is true of the files";
    }
    EXPECT_TRUE(server == v.originalBytes || server == v.olderBytes || server == fromOriginal || server == fromOlder);
}

void slowAtEveryCall(Kind aKind, Kind bKind, bool unreadableFolder) {
    const Versions v;
    const passwd* nobody = ::getpwnam("nobody");
    if (unreadableFolder && (::geteuid() != 0 || nobody == nullptr)) GTEST_SKIP() << "needs root and a user nobody";
    TempFolder top;
    const std::string folder = top / "srv";
    const auto place = [&] {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        ASSERT_TRUE(samples::writeFile(folder + "/LOADER.EXE", v.loaderBytes));
        ASSERT_TRUE(samples::writeFile(folder + "/SERVER.EXE", v.originalBytes));
        ASSERT_TRUE(samples::writeFile(folder + "/SERVER.OLD", v.olderBytes));
        if (!unreadableFolder) return;
        ASSERT_EQ(::chmod(top.path.c_str(), 0711), 0);
        for (const std::string name : {"", "/LOADER.EXE", "/SERVER.EXE", "/SERVER.OLD"}) {
            ASSERT_EQ(::chown((folder + name).c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0300), 0);
    };
    // As the user the folder belongs to, who may write it but not read it.
    const auto asUser = [&](const auto& run) {
        if (unreadableFolder) {
            ASSERT_EQ(::setegid(nobody->pw_gid), 0);
            ASSERT_EQ(::seteuid(nobody->pw_uid), 0);
        }
        run();
        if (unreadableFolder) {
            ASSERT_EQ(::seteuid(0), 0);
            ASSERT_EQ(::setegid(0), 0);
        }
    };
    place();
    ScriptedSystemCalls clean;
    asUser([&] { runOnce(aKind, folder, clean); });
    const std::size_t calls = clean.calls().size();
    ASSERT_GT(calls, 10u);
    for (std::size_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE("the first run held at call " + std::to_string(k) + " (" + clean.calls()[k - 1].name + " " +
                     clean.calls()[k - 1].file + ")");
        place();
        Outcome a, b;
        ScriptedSystemCalls first;
        std::size_t seen = 0;
        first.watch([&](const SystemCall&) {
            if (++seen != k) return;
            ScriptedSystemCalls second;
            b = runOnce(bKind, folder, second);
        });
        asUser([&] { a = runOnce(aKind, folder, first); });
        checkFolder(v, folder, a, aKind, b, bKind);
        if (aKind == Kind::Exchange && bKind == Kind::Exchange) {
            const bool bothInstalled = a.output.find("successfully") != std::string::npos &&
                                       b.output.find("successfully") != std::string::npos;
            EXPECT_FALSE(bothInstalled) << "the second would have backed up the first one's file";
        }
    }
}

TEST(SlowedRuns, TwoExchanges) {
    slowAtEveryCall(Kind::Exchange, Kind::Exchange, false);
    slowAtEveryCall(Kind::Exchange, Kind::Exchange, true);
}

TEST(SlowedRuns, TwoRestores) {
    slowAtEveryCall(Kind::Restore, Kind::Restore, false);
    slowAtEveryCall(Kind::Restore, Kind::Restore, true);
}

TEST(SlowedRuns, AnExchangeBesideARestore) {
    for (const bool unreadable : {false, true}) {
        slowAtEveryCall(Kind::Exchange, Kind::Restore, unreadable);
        slowAtEveryCall(Kind::Restore, Kind::Exchange, unreadable);
    }
}

}  // namespace
}  // namespace kedro::testing

// The names the program keeps for its own work, given as inputs or as the new file: refused
// before anything is touched, whatever case they are typed in.
#include <gtest/gtest.h>

#include <map>

#include "support/exchange_fixture.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {


std::string ownName(const std::string& path) {
    return "\a\n  ERROR: " + path + " is a name kedro uses for its own work; rename the file first.\n\n";
}

std::map<std::string, Bytes> filesOf(const MemoryPlatform& platform) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : platform.fileNames()) files[name] = platform.file(name);
    return files;
}

TEST(OwnNames, AWorkingNameAsAnInputOrTheNewFileIsRefusedAndEveryFileStays) {
    struct Case {
        const char* name;
        std::string placeAs;  // where the sample's file is put: the loader's, or the server's
        bool isLoader;
        std::vector<std::string> arguments;
        std::string output;   // --output, or empty
        bool restore;
        std::string refused;  // the path the message names
    };
    const std::string folder = "C:\\VXSERVER\\";
    const std::vector<Case> cases = {
        {"a loader at the new file's name", folder + "SERVER$$.SWP", true, {folder + "SERVER$$.SWP"}, "", false,
         folder + "SERVER$$.SWP"},
        {"a loader at the backup copy's name, in lower case", folder + "server$$.bak", true, {folder + "server$$.bak"}, "",
         false, folder + "server$$.bak"},
        {"a loader at the lock's name", folder + "Server$$.Lck", true, {folder + "Server$$.Lck"}, "", false,
         folder + "Server$$.Lck"},
        {"a server at the backup copy's name", folder + "SERVER$$.BAK", false, {kLoader, folder + "SERVER$$.BAK"}, "", false,
         folder + "SERVER$$.BAK"},
        {"a server at a restore's name", folder + "SERVER$$.RST", false, {kLoader, folder + "SERVER$$.RST"}, "", false,
         folder + "SERVER$$.RST"},
        {"the new file at the new file's own name", kServer, false, {}, "D:\\OUT\\SERVER$$.SWP", false,
         "D:\\OUT\\SERVER$$.SWP"},
        {"a restore of the new file's name", folder + "SERVER$$.SWP", false, {folder + "SERVER$$.SWP"}, "", true,
         folder + "SERVER$$.SWP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange exchange;
        exchange.place();
        const Bytes moved = c.isLoader ? exchange.loaderBytes : exchange.serverBytes;
        exchange.platform.putFile(c.placeAs, moved);
        exchange.platform.putFile(kBackup, Bytes(5000, 3));  // a restore would have a backup to take
        const auto before = filesOf(exchange.platform);
        RunSettings settings;
        settings.outputPath = c.output;
        const int status = c.restore ? runRestore(exchange.platform, c.arguments)
                                     : runExchange(exchange.platform, c.arguments, settings);
        EXPECT_EQ(status, 1);
        EXPECT_EQ(exchange.output(), kBanner + ownName(c.refused));
        EXPECT_EQ(filesOf(exchange.platform), before) << "every file untouched";
        EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
    }
    // The same name in another folder is no working name of this run.
    Exchange elsewhere;
    elsewhere.place();
    elsewhere.platform.putFile("A:\\SERVER$$.SWP", elsewhere.loaderBytes);
    EXPECT_EQ(runExchange(elsewhere.platform, {"A:\\SERVER$$.SWP"}), 0) << elsewhere.output();
}

}  // namespace
}  // namespace kedro::testing

// --info's verdict on each kind of file that is neither a loader nor a server file.
#include "cli/inspection.h"

#include <gtest/gtest.h>

#include "support/exchange_fixture.h"

namespace kedro::testing {
namespace {

TEST(Inspection, TellsWhyAFileIsNeitherLoaderNorServer) {
    LoaderSample wrongFormat;
    wrongFormat.swapFormat = 0x100;
    LoaderSample noVersion;
    noVersion.cprPosition = std::nullopt;
    ServerSample serverWrongFormat;
    serverWrongFormat.swapFormat = 0x100;
    struct Case {
        const char* name;
        Bytes bytes;
        std::string kind;
    };
    const std::vector<Case> cases = {
        {"no info record", Bytes(5000, 0), "neither: not a valid Loader file, not a valid Server file (no info record)"},
        {"a loader of another swap format", samples::makeLoader(wrongFormat),
         "neither: a loader that is not a swappable Loader file (swap format)"},
        {"a loader without a version record", samples::makeLoader(noVersion),
         "neither: a loader that is not a swappable Loader file (no version record)"},
        {"a server of another swap format", samples::makeServer(serverWrongFormat),
         "neither: a server file that does not contain a swappable loader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPlatform platform;
        platform.putFile("FILE", c.bytes);
        EXPECT_EQ(inspectFiles(platform, {"FILE"}), 1);
        const std::string kindLine = "    Kind:                 " + c.kind + "\n";
        EXPECT_EQ(platform.output().substr(0, bannerText().size() + 14 + kindLine.size()),
                  bannerText() + "\n  File: FILE\n" + kindLine);
        EXPECT_EQ(platform.openHandleCount(), 0u);
    }
}

}  // namespace
}  // namespace kedro::testing

// --info's verdict on each kind of file that is neither a loader nor a server file.
#include "cli/inspection.h"

#include <gtest/gtest.h>

#include "cli/shown_text.h"
#include "support/exchange_fixture.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// Feeds made-up files to inspectFiles and compares the status, the text or JSON report and the
// handles left open, then checks the escaping of names on its own. The samples are built in memory
// with one property changed, so that each verdict has a single cause. Expected values are partly
// read back from a sample's own bytes, and for failing reads a first run without faults tells
// which operation to make fail in the second.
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
    // The first case has 5000 bytes so that it passes the minimum length of 4096 and fails for
    // want of an info record. The samples of another swap format hold 0x100 where a good one holds
    // 0x110, which is 272.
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
        // Only the start of the report is compared, up to the end of the Kind line. The 14 is the
        // length of the File line for the name FILE, its two line breaks included; a longer name
        // would need a larger number.
        EXPECT_EQ(platform.output().substr(0, kBanner.size() + 14 + kindLine.size()),
                  kBanner + "\n  File: FILE\n" + kindLine);
        EXPECT_EQ(platform.openHandleCount(), 0u);
    }
}

// The info record of a sample as JSON, its fields read from the sample's own bytes.
std::string infoOf(const Bytes& bytes, std::size_t herePosition, const std::string& type) {
    // The record begins four bytes after herePosition. With the loader's 64 it starts at byte 68,
    // so the field at offset 20 is read from byte 88. The swap format is written as the fixed 272
    // and not read, and the type must come in already quoted and escaped.
    const std::size_t record = herePosition + 4;
    const auto at = [&](std::size_t offset) { return std::to_string(le32At(bytes, record + offset)); };
    return "{\"osImageOffset\": " + at(20) + ", \"relocOffset1\": " + at(24) + ", \"plainValue1\": " + at(28) +
           ", \"relocOffset2\": " + at(32) + ", \"plainValue2\": " + at(36) + ", \"swapFormat\": 272" +
           ", \"linkChainHead\": " + at(44) + ", \"loaderTypeString\": " + type + "}";
}

TEST(Inspection, JsonIsOneDocumentOfTheSameFactsAndNothingElse) {
    LoaderSample loader;
    // The type string holds an escape character, a backslash, a delete character and a byte that
    // is not valid UTF-8, so each must come out escaped in the JSON.
    loader.typeString = "DOS\x1b[2J\\V\x7f\xe9";
    ServerSample server;
    const Bytes loaderBytes = samples::makeLoader(loader);
    const Bytes serverBytes = samples::makeServer(server);
    MemoryPlatform platform;
    platform.putFile("LOADER.EXE", loaderBytes);
    platform.putFile("C:\\VXSERVER\\SERVER.EXE", serverBytes);
    platform.putFile("SHORT\x01", Bytes(100));
    // The last two files make the status 1, yet each still has its entry in the document, with
    // null for what could not be found out.
    EXPECT_EQ(inspectFiles(platform, {"--json", "LOADER.EXE", "C:\\VXSERVER\\SERVER.EXE", "SHORT\x01", "missing"}), 1);
    // The whole output is compared: a banner before the document would make it unreadable as JSON,
    // so none may appear.
    EXPECT_EQ(platform.output(),
              "{\"files\": [\n"
              "  {\"path\": \"LOADER.EXE\", \"kind\": \"loader\", \"verdict\": \"loader file\", \"length\": 6000, \"info\": " +
                  infoOf(loaderBytes, 64, "\"DOS\\u001b[2J\\\\V\\u007f\\u00e9\"") +
                  ", \"version\": {\"major\": 4, \"minor\": 10, \"revision\": 0, \"loaderLevel\": 2}, "
                  "\"osImagePosition\": null, \"linkCount\": null},\n"
                  "  {\"path\": \"C:\\\\VXSERVER\\\\SERVER.EXE\", \"kind\": \"server\", \"verdict\": \"server file\", "
                  "\"length\": 14000, \"info\": " +
                  infoOf(serverBytes, 100, "\"DOS/V Loader\"") +
                  ", \"version\": {\"major\": 4, \"minor\": 10, \"revision\": 0, \"loaderLevel\": 1}, "
                  "\"osImagePosition\": 5000, \"linkCount\": 3},\n"
                  "  {\"path\": \"SHORT\\u0001\", \"kind\": \"neither\", \"verdict\": \"neither: not a valid Loader file, "
                  "not a valid Server file (shorter than 4096 bytes)\", \"length\": 100, \"info\": null, \"version\": null, "
                  "\"osImagePosition\": null, \"linkCount\": null},\n"
                  "  {\"path\": \"missing\", \"kind\": \"neither\", \"verdict\": \"cannot be opened: No such file or "
                  "directory\", \"length\": null, \"info\": null, \"version\": null, \"osImagePosition\": null, "
                  "\"linkCount\": null}\n"
                  "]}\n");
    EXPECT_EQ(platform.errors(), "");
    EXPECT_EQ(platform.openHandleCount(), 0u);
    // With no file there is no document; the refusal goes to standard error.
    MemoryPlatform none;
    EXPECT_EQ(inspectFiles(none, {"--json"}), 1);
    EXPECT_EQ(none.output(), "");
    EXPECT_EQ(none.errors(), std::string("\a\n  ERROR: --info needs at least one file\n\n") + kOptionsHint);
}

// A server file whose OS image header cannot be read is told so, and --info fails: its
// OS image position past the end, too near the end for a whole header, or a read of the
// header that fails.
TEST(Inspection, AnOsImageHeaderThatCannotBeReadIsToldAndFails) {
    const ServerSample sample;
    const Bytes sound = samples::makeServer(sample);
    const std::size_t osImageField = sample.herePosition + 4 + InfoRecord::kOsImageOffset;
    // Changes only the four bytes of the position in a copy of the good file, so its length stays
    // 14000 and its other fields stay valid.
    const auto withOsImageAt = [&](std::uint32_t position) {
        Bytes bytes = sound;
        samples::putLe32(bytes, osImageField, position);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        const char* failing;  // the operation on the header that fails; none when empty
        std::string position, reason;
    };
    // In a file of 14000 bytes, 14100 lies past the end and 13900 leaves 100 bytes, too few for a
    // header. Neither is a failed operation, so the reason reads "Error 0"; the two injected
    // faults give an input/output error.
    const std::vector<Case> cases = {
        {"past the end", withOsImageAt(14100), "", "14100 (0x3714)", "Error 0"},
        {"a header cut short by the end", withOsImageAt(13900), "", "13900 (0x364C)", "Error 0"},
        {"the header's read fails", sound, "read", "5000 (0x1388)", "Input/output error"},
        {"the seek to the header fails", sound, "seek", "5000 (0x1388)", "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPlatform platform;
        platform.putFile("SERVER.EXE", c.bytes);
        if (*c.failing != 0) {
            // A run without faults over the same bytes goes through the same operations, so the
            // place of the header's read found here also holds for the platform under test.
            MemoryPlatform clean;
            clean.putFile("SERVER.EXE", c.bytes);
            ASSERT_EQ(inspectFiles(clean, {"SERVER.EXE"}), 0);
            // The read of the header begins at the OS image; its seek comes just before.
            std::size_t headerRead = 0;
            for (std::size_t i = 0; i < clean.operationCount() && headerRead == 0; ++i) {
                // Operations are numbered from 1 for injectFault but indexed from 0 in the list,
                // hence the added one. If the read is at index 7, headerRead is 8, the seek before
                // it is at index 6 and its fault number is 7.
                if (clean.operations()[i] == "read" && clean.operationPositions()[i] == sample.osImageOffset) headerRead = i + 1;
            }
            ASSERT_GT(headerRead, 1u);
            ASSERT_EQ(clean.operations()[headerRead - 2], "seek");
            platform.injectFault(std::string(c.failing) == "read" ? headerRead : headerRead - 1, MemoryPlatform::Fault::Fail);
        }
        // The file still counts as a server file, and the fields before the header are shown as
        // usual; only the status and the last line tell of the failure.
        EXPECT_EQ(inspectFiles(platform, {"SERVER.EXE"}), 1);
        EXPECT_EQ(platform.output(), kBanner +
                                         "\n  File: SERVER.EXE\n"
                                         "    Kind:                 server file\n"
                                         "    Loader type:          \"DOS/V Loader\"\n"
                                         "    Swap format:          272 (0x110)\n"
                                         "    Version record:       4.10.0, loader level 1\n"
                                         "    OS image position:    " + c.position + "\n"
                                         "    OS image header:      cannot be read: " + c.reason + "\n\n");
        EXPECT_EQ(platform.openHandleCount(), 0u);
    }
}

TEST(Inspection, NamesAndJsonStringsShowWhatIsNoTextEscaped) {
    struct Case {
        std::string raw;
        std::string shown;  // as --info's text shows a name
        std::string json;   // as a JSON string
    };
    const std::vector<Case> cases = {
        {"C:\\VXSERVER\\SERVER.EXE", "C:\\VXSERVER\\SERVER.EXE", "\"C:\\\\VXSERVER\\\\SERVER.EXE\""},
        {"SRV\xc3\x89/\xf0\x9f\x98\x80.EXE", "SRV\xc3\x89/\xf0\x9f\x98\x80.EXE", "\"SRV\xc3\x89/\xf0\x9f\x98\x80.EXE\""},
        {"a\x1b[2Jb\x7f", "a\\x1b[2Jb\\x7f", "\"a\\u001b[2Jb\\u007f\""},
        {"tab\there\nnew", "tab\\x09here\\x0anew", "\"tab\\u0009here\\u000anew\""},
        {"c1\xc2\x9b", "c1\\xc2\\x9b", "\"c1\\u009b\""},
        {"latin\xe9", "latin\\xe9", "\"latin\\u00e9\""},
        {"cut\xe2\x82", "cut\\xe2\\x82", "\"cut\\u00e2\\u0082\""},
        {"overlong\xc0\xaf", "overlong\\xc0\\xaf", "\"overlong\\u00c0\\u00af\""},
        {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", "\"surrogate\\u00ed\\u00a0\\u0080\""},
        {"quote\"", "quote\"", "\"quote\\\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shownName(c.raw), c.shown);
        EXPECT_EQ(jsonString(c.raw), c.json);
    }
    // --info shows the name so.
    MemoryPlatform platform;
    // The checks above call the two functions directly; this one makes sure that the report passes
    // the name through the escaping, so that a file name cannot send control sequences to the
    // terminal.
    platform.putFile("a\x1b[2Jb", Bytes(10));
    EXPECT_EQ(inspectFiles(platform, {"a\x1b[2Jb"}), 1);
    EXPECT_EQ(platform.output(), kBanner + "\n  File: a\\x1b[2Jb\n    Kind:                 neither: not a valid Loader "
                                               "file, not a valid Server file (shorter than 4096 bytes)\n\n");
}

}  // namespace
}  // namespace kedro::testing

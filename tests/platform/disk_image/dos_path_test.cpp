// What DOS can name inside a disk image: short names, characters counted and judged in
// code page 850 after UTF-8, as a table.
#include "platform/disk_image/dos_path.h"

#include <gtest/gtest.h>

namespace kedro::testing {
namespace {

// Each row goes through isDosPath on its own, and a failed row doesn't stop the ones after it. To
// add a rule, add one row that passes and one that breaks nothing but that rule, so a failure
// points at a single cause.
TEST(DosPath, ShortNamesInCodePage850) {
    struct Case {
        // Non-ASCII text is spelt as hex escapes, so the bytes don't depend on the encoding of
        // this source. A hex escape runs on through following hex digits: text such as "E" right
        // after one needs a split literal.
        const char* path;
        bool valid;
        const char* why;
    };
    // Accepted paths come first, then refused ones. The accented row has a base of 8 characters in
    // 16 bytes and an extension of 3 in 6, so a byte count would refuse it. The bytes C1 81 would
    // decode to "A" in a lax decoder, and ED A0 80 to U+D800; both must fail as UTF-8 before any
    // character is judged. A separator may end the path directly after the drive, but not after a
    // folder.
    const std::vector<Case> cases = {
        {"C:\\VXSERVER\\SERVER.EXE", true, "the default server path"},
        {"c:\\vxserver\\server.exe", true, "lower case"},
        {"C:\\VXSERVER\\SERVER", true, "no extension"},
        {"C:\\A.B", true, "one character each"},
        {"C:\\12345678.123", true, "8 and 3"},
        {"C:SERVER.EXE", true, "from the root, with no separator"},
        {"C:\\", true, "the root"},
        {"C:", true, "the drive alone"},
        {"C:/VXSERVER/SERVER.EXE", true, "forward slashes separate as backslashes do"},
        {"C:\\$%'-_@~`.!()", true, "punctuation DOS allows"},
        {"C:\\{}^#&.$$$", true, "more of it"},
        {"C:\\SERVER$$.SWP", true, "the new file's name"},
        {"C:\\CAF\xc3\xa9.EXE", true, "a UTF-8 \xc3\xa9, one character in code page 850"},
        {"C:\\\xc3\x89\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9.\xc3\xb1\xc3\xb1\xc3\xb1", true,
         "8 and 3 accented letters: characters are counted, not bytes"},
        {"C:\\\xe2\x96\x91\xc2\xa0\xc3\xbf", true, "a shade, a no-break space and \xc3\xbf: all in code page 850"},
        {"C:\\S?RVER.EXE", false, "a wildcard ?"},
        {"C:\\VXSERVER\\*.EXE", false, "a wildcard *"},
        {"C:\\VXSERVER\\LONGNAMES.EXE", false, "9 characters"},
        {"C:\\LONGNAMES\\SERVER.EXE", false, "a folder of 9 characters"},
        {"C:\\SERVER.EXEC", false, "a 4-character extension"},
        {"C:\\SERVER.OLD.EXE", false, "two dots"},
        {"C:\\VXSERVER\\\\SERVER.EXE", false, "an empty part"},
        {"C:\\VXSERVER\\", false, "a trailing separator"},
        {"C:\\\\", false, "two separators at the root"},
        {"C:\\.\\SERVER.EXE", false, "."},
        {"C:\\VXSERVER\\..\\SERVER.EXE", false, ".."},
        {"C:\\.EXE", false, "no base name"},
        {"C:\\SERVER.", false, "a dot with no extension"},
        {"C:\\SER VER.EXE", false, "a space"},
        {"C:\\SERVER.EXE+", false, "a +"},
        {"C:\\A,B", false, "a comma"},
        {"C:\\A;B", false, "a semicolon"},
        {"C:\\A=B", false, "an equals sign"},
        {"C:\\A[B]", false, "brackets"},
        {"C:\\A\"B", false, "a quote"},
        {"C:\\A<B>", false, "angle brackets"},
        {"C:\\A|B", false, "a bar"},
        {"C:\\A:B", false, "a second colon"},
        {"C:\\A\tB", false, "a control character"},
        {"C:\\A\x7f", false, "DEL"},
        {"C:\\\xe2\x82\xac.EXE", false, "\xe2\x82\xac is not in code page 850"},
        {"C:\\\xe4\xb8\xad.EXE", false, "a CJK character"},
        {"C:\\\xc5\x93", false, "\xc5\x93 is not in code page 850"},
        {"C:\\CAF\xe9.EXE", false, "Latin-1, not UTF-8"},
        {"C:\\\xc3", false, "a cut-off UTF-8 sequence"},
        {"C:\\\xc1\x81", false, "an overlong UTF-8 form"},
        {"C:\\\xed\xa0\x80", false, "a UTF-8 surrogate"},
        {"SERVER.EXE", false, "no drive"},
        {"1:\\SERVER.EXE", false, "no drive letter"},
    };
    for (const Case& c : cases) {
        // The reason and the path are printed on failure, since the rows carry no other label.
        EXPECT_EQ(isDosPath(c.path), c.valid) << c.why << ": " << c.path;
    }
}

TEST(DosPath, UpperCaseAsDosFoldsNames) {
    EXPECT_EQ(dosUpperCase("c:\\vxserver\\server.exe"), "C:\\VXSERVER\\SERVER.EXE");
    // Taking 0x20 from the second byte turns A9 into 89, A0 into 80 and BE into 9E, which are the
    // right capitals. The same step would turn the division sign into a multiplication sign and
    // the y with diaeresis into a sharp s, so those must be left out of the fold.
    EXPECT_EQ(dosUpperCase("caf\xc3\xa9 \xc3\xa0\xc3\xbe\xc3\xb7\xc3\xbf\xc3\x9f"), "CAF\xc3\x89 \xc3\x80\xc3\x9e\xc3\xb7\xc3\xbf\xc3\x9f")
        << "\xc3\xa9 \xc3\xa0 \xc3\xbe have capitals; \xc3\xb7 \xc3\xbf \xc3\x9f stay";
    // A lone E9 is no UTF-8 sequence. The text is not refused: the byte passes through as it is,
    // and the letters before it are still folded.
    EXPECT_EQ(dosUpperCase("caf\xe9"), "CAF\xe9") << "not UTF-8: the ASCII letters alone";
}

}  // namespace
}  // namespace kedro::testing

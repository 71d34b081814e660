// qemu-img check's exit status and JSON read as a verdict: corruption is damage, leaked
// clusters and a format without a check are none, and an image that cannot be opened is
// told apart from one whose backing file is missing.
#include <gtest/gtest.h>

#include "cli/image_words.h"
#include "platform/linux/qemu_tools.h"

namespace kedro::testing {
namespace {

TEST(QemuCheckVerdict, EachExitStatusAndFinding) {
    // A message line precedes the object and a comma follows its last member, so a strict JSON
    // parser would reject this text; the counts have to be found by name.
    const std::string corrupt = "ERROR cluster 2 is outside image\n{\n    \"corruptions\": 66,\n    \"check-errors\": 0,\n}\n";
    using Finding = QemuCheck::Finding;
    struct Case {
        const char* name;
        // The exit status decides first: 0, 3 and 63 give no finding, and 2 gives errors. With
        // status 1 the remaining fields decide. A false first flag means NotOpened. If it is true,
        // a named backing file with a false last flag is BackingFileMissing, and the other two
        // combinations are CheckUnfinished.
        CheckFindings found;
        Finding finding;
        long long errors;
        // Not the same as having a finding: a missing backing file is reported but does not count
        // as damage to the image.
        bool damaged;
        std::string reason, missing;
    };
    const Case cases[] = {
        {"clean", {0, "{\n    \"corruptions\": 0,\n}\n", false, "", false}, Finding::None, 0, false, "", ""},
        {"leaked clusters", {3, "{\n    \"leaks\": 31,\n}\n", false, "", false}, Finding::None, 0, false, "", ""},
        {"no check for the format", {63, "", false, "", false}, Finding::None, 0, false, "", ""},
        {"corrupt", {2, corrupt, false, "", false}, Finding::Errors, 66, true, "66 errors", ""},
        {"one error", {2, "{\n    \"corruptions\": 1,\n    \"check-errors\": 0,\n}\n", false, "", false}, Finding::Errors,
         1, true, "1 error", ""},
        {"errors without a count", {2, "", false, "", false}, Finding::Errors, 0, true, "errors", ""},
        {"its backing file missing", {1, "", true, "base.qcow2", false}, Finding::BackingFileMissing, 0, false, "",
         "base.qcow2"},
        {"a backing file there, the check unfinished", {1, "", true, "base.qcow2", true}, Finding::CheckUnfinished, 0, true,
         "qemu-img check cannot finish", ""},
        {"no backing file, the check unfinished", {1, "", true, "", false}, Finding::CheckUnfinished, 0, true,
         "qemu-img check cannot finish", ""},
        {"not to be opened at all", {1, "", false, "", false}, Finding::NotOpened, 0, true, "qemu-img cannot open it", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QemuCheck verdict = checkVerdict(c.found);
        EXPECT_EQ(verdict.finding, c.finding);
        EXPECT_EQ(verdict.errors, c.errors);
        EXPECT_EQ(verdict.damaged, c.damaged);
        // The words follow the count: 66 gives "66 errors", 1 gives the singular, and 0 with
        // Finding::Errors gives just "errors".
        EXPECT_EQ(qemuFindingWords(verdict.finding, verdict.errors), c.reason);
        EXPECT_EQ(verdict.missingBackingFile, c.missing);
    }
}

TEST(QemuCheckVerdict, AStringValueWithItsEscapes) {
    // Without the C++ escaping, the value in the text is /a/b\"c\\d.qcow2, and JSON decoding turns
    // it into /a/b"c\d.qcow2. The escaped quote must not end the string.
    const std::string json = "{\n    \"full-backing-filename\": \"/a/b\\\"c\\\\d.qcow2\",\n    \"backing-filename\": \"x\"\n}";
    EXPECT_EQ(jsonString(json, "full-backing-filename"), "/a/b\"c\\d.qcow2");
    // This name is also the tail of the longer one that comes first, so names have to match whole.
    EXPECT_EQ(jsonString(json, "backing-filename"), "x");
    // An absent name gives an empty string, even though a name present in the text is the
    // beginning of it.
    EXPECT_EQ(jsonString(json, "backing-filename-format"), "");
}

}  // namespace
}  // namespace kedro::testing

// The reports of a disk image as the user reads them: the refusals whose words depend on
// what the report holds.
#include "cli/image_words.h"

#include <gtest/gtest.h>

namespace kedro::testing {
namespace {

// Builds reports of what happened to a disk image and compares the sentences that wordsOf makes of
// them, one report at a time or several in a row. The helper fills in a qcow2 image named
// vm.qcow2, and a test adds the path where the words need one. The number and the detail change
// their meaning with the event: a count of errors, a process id or a start sector; a program's
// name or a library's error text.
ImageReport report(ImageEvent event, const std::string& detail = "", std::uint64_t number = 0) {
    ImageReport r = imageReport(event, "vm.qcow2");
    if (event == ImageEvent::DamagedContainer) r.qemuFinding = QemuCheck::Finding::Errors;
    r.format = "qcow2";
    r.detail = detail;
    r.number = number;
    return r;
}

TEST(ImageWords, EachRefusalWordForWord) {
    EXPECT_EQ(wordsOf(report(ImageEvent::None)), "") << "nothing found: no refusal";
    EXPECT_EQ(wordsOf(report(ImageEvent::DamagedContainer, "", 13)),
              "\a\n  ERROR: Disk image vm.qcow2 is damaged as a qcow2 image (13 errors); repair it with qemu-img check -r "
              "first.\n\n");
    ImageReport backing = report(ImageEvent::MissingBackingFile);
    backing.path = "base.qcow2";
    EXPECT_EQ(wordsOf(backing), "\a\n  ERROR: Disk image vm.qcow2 needs its backing file base.qcow2, which cannot be opened.\n\n");
    EXPECT_EQ(wordsOf(report(ImageEvent::OpenedElsewhere, "dosbox", 4242)),
              "\a\n  ERROR: Disk image vm.qcow2 is open in dosbox (process 4242); close it there first!\n\n");
    // The program is named only when both its name and its process id are known. With an empty
    // name, a zero id or both, the words fall back to "another program".
    for (const ImageReport& unseen : {report(ImageEvent::OpenedElsewhere), report(ImageEvent::OpenedElsewhere, "", 4242),
                                      report(ImageEvent::OpenedElsewhere, "dosbox", 0)}) {
        EXPECT_EQ(wordsOf(unseen), "\a\n  ERROR: Disk image vm.qcow2 is open in another program; close it there first!\n\n");
    }
    ImageReport library = report(ImageEvent::LibraryMissing, "libnbd.so.0: cannot open shared object file");
    // The path is the library's name here, not an image's, and the message does not mention
    // vm.qcow2 at all.
    library.path = "libnbd.so.0";
    EXPECT_EQ(wordsOf(library), "\a\n  ERROR: Disk images need libnbd.so.0, which could not be loaded : "
                                "libnbd.so.0: cannot open shared object file\n\n");
}

TEST(ImageWords, ReportsInARowAreWordedInTheirOrder) {
    ImageReport line = imageReport(ImageEvent::Opened, "vm.img");
    line.format = "raw";
    line.letter = 'C';
    line.fatType = "FAT16";
    line.number = 2048;
    // The put-back report stands first in the list and so comes first in the text. The two
    // sentences follow each other with no blank line between, and the raw format is not shown.
    EXPECT_EQ(wordsOf(ImageReports{imageReport(ImageEvent::PutBack, "vm.img"), line}),
              "  The disk image vm.img was put back as it was before an interrupted exchange.\n"
              "  Disk image: vm.img (drive C: FAT16 at sector 2048)\n");
}

}  // namespace
}  // namespace kedro::testing

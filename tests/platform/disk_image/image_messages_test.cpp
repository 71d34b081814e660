// The refusals of an image a run must not write, as the user reads them.
#include <gtest/gtest.h>

#include "platform/disk_image/image_messages.h"

namespace kedro::testing {
namespace {

TEST(ImageMessages, EachRefusalWordForWord) {
    EXPECT_EQ(damagedContainerRefusal("vm.qcow2", "qcow2", {}), "") << "nothing found: no refusal";
    EXPECT_EQ(damagedContainerRefusal("vm.qcow2", "qcow2", {true, "13 errors", ""}),
              "\a\n  ERROR: Disk image vm.qcow2 is damaged as a qcow2 image (13 errors); repair it with qemu-img check -r "
              "first.\n\n");
    EXPECT_EQ(damagedContainerRefusal("vm.qcow2", "qcow2", {false, "", "base.qcow2"}),
              "\a\n  ERROR: Disk image vm.qcow2 needs its backing file base.qcow2, which cannot be opened.\n\n");
    EXPECT_EQ(openElsewhereRefusal("vm.img", {"dosbox", 4242}),
              "\a\n  ERROR: Disk image vm.img is open in dosbox (process 4242); close it there first!\n\n");
    for (const OtherOpener& unseen : {OtherOpener{}, OtherOpener{"", 4242}, OtherOpener{"dosbox", 0}}) {
        EXPECT_EQ(openElsewhereRefusal("vm.img", unseen),
                  "\a\n  ERROR: Disk image vm.img is open in another program; close it there first!\n\n");
    }
}

}  // namespace
}  // namespace kedro::testing

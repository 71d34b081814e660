/*
 * Checks that a shared library is bound by name at run time and that a failed bind is told by a
 * false result, an unloaded state and a text, first with made-up names and then with libblkid
 * itself.
 */
#include "platform/disk_image/loaded_library.h"

#include <gtest/gtest.h>

#include "platform/disk_image/blkid_library.h"

namespace kedro {
namespace {

TEST(LoadedLibrary, AMissingLibraryIsRefusedWithItsNameAndTheLoadersWords) {
    LoadedLibrary library("libkedro-absent.so.7");
    int (*function)() = nullptr;
    EXPECT_FALSE(library.bind(function, "anything"));
    EXPECT_FALSE(library.loaded());
    EXPECT_EQ(library.missingText(),
              "\a\n  ERROR: Disk images need libkedro-absent.so.7, which could not be loaded : "
              "libkedro-absent.so.7: cannot open shared object file: No such file or directory\n\n");
}

TEST(LoadedLibrary, AMissingFunctionLeavesTheLibraryUnloaded) {
    LoadedLibrary library("libblkid.so.1");
    int (*function)() = nullptr;
    EXPECT_FALSE(library.bind(function, "blkid_no_such_function"));
    EXPECT_FALSE(library.loaded());
    EXPECT_NE(library.missingText().find("blkid_no_such_function"), std::string::npos) << library.missingText();
}

TEST(LoadedLibrary, LibblkidIsBoundWhole) {
    // An assertion, not an expectation, because the lines below call through pointers that a
    // failed load would not have bound.
    ASSERT_TRUE(blkidLoad().loaded()) << blkidLoad().missingText();
    EXPECT_NE(blkid().newProbe, nullptr);
    EXPECT_NE(blkid().isLogical, nullptr);
    blkid().freeProbe(blkid().newProbe());
}

}  // namespace
}  // namespace kedro

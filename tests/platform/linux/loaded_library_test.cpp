/*
 * Checks how a shared library is bound at run time: a library or function that cannot be found
 * leaves the object unloaded with a reason to show, and libnbd loads with its functions set.
 */
#include "platform/linux/loaded_library.h"

#include <gtest/gtest.h>

#include "platform/linux/nbd_library.h"

namespace kedro {
namespace {

// The loader's own words are its own: only that there are some is checked.
TEST(LoadedLibrary, AMissingLibraryIsToldByItsNameAndTheLoadersReason) {
    LoadedLibrary library("libkedro-absent.so.7");
    int (*function)() = nullptr;
    EXPECT_FALSE(library.bind(function, "anything"));
    // The pointer stays null after a failed bind, so it must not be called before loaded() has
    // been checked.
    EXPECT_EQ(function, nullptr);
    EXPECT_FALSE(library.loaded());
    EXPECT_STREQ(library.soname(), "libkedro-absent.so.7");
    EXPECT_FALSE(library.reason().empty());
}

TEST(LoadedLibrary, AMissingFunctionLeavesTheLibraryUnloaded) {
    LoadedLibrary library("libnbd.so.0");
    int (*function)() = nullptr;
    EXPECT_FALSE(library.bind(function, "nbd_no_such_function"));
    EXPECT_FALSE(library.loaded());
    EXPECT_STREQ(library.soname(), "libnbd.so.0");
    EXPECT_FALSE(library.reason().empty());
}

TEST(LoadedLibrary, LibnbdIsBoundWhole) {
    // Asserted, not merely expected, because the last line calls through the bound pointers.
    ASSERT_TRUE(nbdLoad().loaded()) << nbdLoad().reason();
    EXPECT_TRUE(nbdLoad().reason().empty());
    EXPECT_NE(nbd().create, nullptr);
    EXPECT_NE(nbd().pwrite, nullptr);
    nbd().close(nbd().create());
}

}  // namespace
}  // namespace kedro

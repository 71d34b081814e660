#include "platform/linux/loaded_library.h"

#include <gtest/gtest.h>

#include "platform/linux/nbd_library.h"

namespace kedro {
namespace {

TEST(LoadedLibrary, AMissingLibraryIsRefusedWithItsNameAndTheLoadersWords) {
    LoadedLibrary library("libkedro-absent.so.7");
    int (*function)() = nullptr;
    EXPECT_FALSE(library.bind(function, "anything"));
    EXPECT_FALSE(library.loaded());
    EXPECT_STREQ(library.soname(), "libkedro-absent.so.7");
    // The loader's own words, whatever they are, name the library.
    EXPECT_NE(library.error().find("libkedro-absent.so.7"), std::string::npos) << library.error();
}

TEST(LoadedLibrary, AMissingFunctionLeavesTheLibraryUnloaded) {
    LoadedLibrary library("libnbd.so.0");
    int (*function)() = nullptr;
    EXPECT_FALSE(library.bind(function, "nbd_no_such_function"));
    EXPECT_FALSE(library.loaded());
    EXPECT_NE(library.error().find("nbd_no_such_function"), std::string::npos) << library.error();
}

TEST(LoadedLibrary, LibnbdIsBoundWhole) {
    ASSERT_TRUE(nbdLoad().loaded()) << nbdLoad().error();
    EXPECT_NE(nbd().create, nullptr);
    EXPECT_NE(nbd().pwrite, nullptr);
    nbd().close(nbd().create());
}

}  // namespace
}  // namespace kedro

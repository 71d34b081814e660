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
    EXPECT_EQ(library.missingText(),
              "\a\n  ERROR: Disk images need libkedro-absent.so.7, which could not be loaded : "
              "libkedro-absent.so.7: cannot open shared object file: No such file or directory\n\n");
}

TEST(LoadedLibrary, AMissingFunctionLeavesTheLibraryUnloaded) {
    LoadedLibrary library("libnbd.so.0");
    int (*function)() = nullptr;
    EXPECT_FALSE(library.bind(function, "nbd_no_such_function"));
    EXPECT_FALSE(library.loaded());
    EXPECT_NE(library.missingText().find("nbd_no_such_function"), std::string::npos) << library.missingText();
}

TEST(LoadedLibrary, LibnbdIsBoundWhole) {
    ASSERT_TRUE(nbdLoad().loaded()) << nbdLoad().missingText();
    EXPECT_NE(nbd().create, nullptr);
    EXPECT_NE(nbd().pwrite, nullptr);
    nbd().close(nbd().create());
}

}  // namespace
}  // namespace kedro

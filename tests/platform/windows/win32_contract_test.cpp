// The seam's promises on Win32, in a folder of the temporary folder. Symbolic links there
// take a right that a test run does not have, so the suite makes none.
#include "platform/contract_suite.h"

#include "platform/windows/win32_platform.h"

#include <filesystem>
#include <fstream>

namespace kedro::testing {
namespace {

// Keeps one scratch folder and the Win32Platform under test together. The folder's files are
// written and read with the standard library, so what the platform did is checked by other means
// than its own.
class Win32Place final : public ContractPlace {
public:
    Win32Place() {
        // Tells apart the places made in one process: the first folder's name ends in -1, the next
        // in -2.
        static int count = 0;
        folder_ = std::filesystem::temp_directory_path() /
                  ("kedro-contract-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   std::to_string(++count));
        // An earlier run may have left a folder of the same name. This overload throws, so no test
        // starts among old files.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    ~Win32Place() override {
        // With an error code remove_all reports instead of throwing, and a throw out of a
        // destructor would end the whole test run.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    Platform& platform() override { return platform_; }
    // A platform object apart from platform_, to stand beside it over the same folder.
    std::unique_ptr<Platform> secondRun() override { return std::make_unique<Win32Platform>(); }
    std::string path(const std::string& name) const override { return folder_.string() + "\\" + name; }
    void put(const std::string& name, const std::string& bytes) override {
        std::ofstream out(path(name), std::ios::binary);
        out << bytes;
        EXPECT_TRUE(out.good()) << name;
    }
    std::optional<std::string> bytesOf(const std::string& name) override {
        // A missing file gives nullopt and an empty one an empty string, so a test can tell the
        // two apart.
        if (!std::filesystem::exists(path(name))) return std::nullopt;
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void makeFolder(const std::string& name) override { ASSERT_TRUE(std::filesystem::create_directory(path(name))); }

private:
    std::filesystem::path folder_;
    Win32Platform platform_;
};

PlatformCase win32Case() {
    PlatformCase win32;
    win32.name = "Win32";
    win32.make = [] { return std::make_unique<Win32Place>(); };
    return win32;
}

INSTANTIATE_TEST_SUITE_P(Win32, PlatformContract, ::testing::Values(win32Case()), caseName);

}  // namespace
}  // namespace kedro::testing

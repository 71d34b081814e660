// The host files' promises on the Win32 side, in a folder of the temporary folder. Symbolic
// links take a right that a test run does not have, and Windows has no FIFOs in folders: the
// suite makes neither.
#include "platform/windows/win32_host_files.h"

#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/host_files_contract.h"
#include "platform/windows/win32_platform.h"

namespace kedro::testing {
namespace {

// Gives the host files contract a scratch folder on a real Windows disk. Beyond plain files it
// makes hard links, read-only files and files that are open elsewhere, which need Win32 calls, so
// it clears attributes before it cleans up.
class Win32HostPlace final : public HostFilesPlace {
public:
    Win32HostPlace() {
        static int count = 0;
        folder_ = std::filesystem::temp_directory_path() /
                  ("kedro-host-files-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                   std::to_string(++count));
        // Throws when something cannot be removed, so leftovers of an earlier run do not mix with
        // the new files.
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    ~Win32HostPlace() override {
        // Windows by default refuses to delete a read-only file, and makeReadOnly leaves such
        // files behind. Their attributes are reset first, or remove_all could leave the folder
        // standing without a word.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
            SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    HostFiles& files() override { return files_; }
    std::string path(const std::string& name) const override { return folder_.string() + "\\" + name; }
    void put(const std::string& name, const std::string& bytes) override {
        std::ofstream out(path(name), std::ios::binary);
        out << bytes;
        EXPECT_TRUE(out.good()) << name;
    }
    std::optional<std::string> bytesOf(const std::string& name) override {
        if (!std::filesystem::exists(path(name))) return std::nullopt;
        std::ifstream in(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    void makeFolder(const std::string& name) override { ASSERT_TRUE(std::filesystem::create_directory(path(name))); }
    void makeHardLink(const std::string& existing, const std::string& name) override {
        // CreateHardLinkW takes the new name first and the existing file second, the reverse of
        // this method's parameters.
        ASSERT_TRUE(CreateHardLinkW(widen(path(name)).c_str(), widen(path(existing)).c_str(), nullptr));
    }
    void makeReadOnly(const std::string& name) override {
        // This sets the whole attribute set, so other attributes the file had, such as archive,
        // are replaced and not added to.
        ASSERT_TRUE(SetFileAttributesW(widen(path(name)).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    // An emulator's open for writing, sharing reading and writing with others.
    std::shared_ptr<void> writtenByAnEmulator(const std::string& name) override {
        // The file must have been put there before, as OPEN_EXISTING creates nothing.
        // FILE_SHARE_DELETE is left out, so while the handle is open others cannot delete or
        // rename the file, and another opener must itself share both reading and writing.
        HANDLE file = CreateFileW(widen(path(name)).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        // The deleter closes the handle when the last copy of the pointer goes. A test has to let
        // go of it before the place is destroyed, or the file cannot be removed with its folder.
        return std::shared_ptr<void>(file, [](void* handle) { CloseHandle(handle); });
    }

private:
    std::filesystem::path folder_;
    Win32HostFiles files_;
};

HostFilesCase win32Case() {
    HostFilesCase win32;
    win32.name = "Win32";
    win32.make = [] { return std::make_unique<Win32HostPlace>(); };
    return win32;
}

INSTANTIATE_TEST_SUITE_P(Win32, HostFilesContract, ::testing::Values(win32Case()), hostCaseName);

// NUL names a device whatever the current folder is. Both ways of opening it must refuse with
// EINVAL and leave the pointer empty, while asking for the entry succeeds and reports its kind as
// Other.
TEST(Win32HostFiles, ADeviceNameIsNoFileOfTheDisk) {
    Win32HostFiles files;
    std::unique_ptr<HostFile> file;
    EXPECT_EQ(files.openExisting("NUL", file), EINVAL);
    EXPECT_EQ(files.openImage("NUL", ImageOpening::Inspection, file), EINVAL);
    EXPECT_FALSE(file);
    HostEntry entry;
    EXPECT_EQ(files.entryAt("NUL", entry), 0);
    EXPECT_EQ(entry.kind, HostEntry::Kind::Other);
}

}  // namespace
}  // namespace kedro::testing

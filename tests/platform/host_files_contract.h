// The promises of the disk-image room's host files (platform/disk_image/host_file.h),
// checked by one suite on the POSIX side and on the Win32 side. Each side comes with a
// place: a folder of its own for one test, files put and seen there from outside, and
// what its system has.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/disk_image/host_file.h"

namespace kedro::testing {

class HostFilesPlace {
public:
    virtual ~HostFilesPlace() = default;
    virtual HostFiles& files() = 0;
    virtual std::string path(const std::string& name) const = 0;
    virtual void put(const std::string& name, const std::string& bytes) = 0;
    virtual std::optional<std::string> bytesOf(const std::string& name) = 0;
    virtual void makeFolder(const std::string& name) = 0;
    virtual void makeHardLink(const std::string& existing, const std::string& name) = 0;
    virtual void makeReadOnly(const std::string& name) = 0;
    // Only where the case says the system has them.
    virtual void makeSymbolicLink(const std::string&, const std::string&) {}
    virtual void makeFifo(const std::string&) {}
    // Another program with the image open for writing, as an emulator runs it, until the
    // result goes.
    virtual std::shared_ptr<void> writtenByAnEmulator(const std::string& name) = 0;
};

struct HostFilesCase {
    std::string name;
    std::function<std::unique_ptr<HostFilesPlace>()> make;
    bool symbolicLinks = false;
    bool fifos = false;
    bool readOnlyRefused = true;  // false for a user whom no file's rights refuse (root)
};

inline void PrintTo(const HostFilesCase& hostCase, std::ostream* out) { *out << hostCase.name; }
inline std::string hostCaseName(const ::testing::TestParamInfo<HostFilesCase>& info) { return info.param.name; }

class HostFilesContract : public ::testing::TestWithParam<HostFilesCase> {
protected:
    // A file beside every test's files, which no call of the test may change.
    void SetUp() override {
        place_ = GetParam().make();
        ASSERT_TRUE(place_);
        place_->put("NEIGHBOUR.BIN", neighbour());
    }
    void TearDown() override {
        if (place_) {
            EXPECT_EQ(place_->bytesOf("NEIGHBOUR.BIN"), neighbour());
        }
    }
    static std::string neighbour() {
        std::string bytes(3000, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
        return bytes;
    }
    const HostFilesCase& has() const { return GetParam(); }
    HostFiles& files() { return place_->files(); }
    HostFilesPlace& place() { return *place_; }
    std::string path(const std::string& name) const { return place_->path(name); }

private:
    std::unique_ptr<HostFilesPlace> place_;
};

}  // namespace kedro::testing

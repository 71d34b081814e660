// The promises of the file seam, as platform/platform.h states them, checked by one suite
// on every platform. Each platform comes with a factory: a fresh place of its own for one
// test, a way to put and see files there from outside the platform, and, as data, what its
// system has (folders, symbolic links, hard links) and the few promises it states it keeps
// otherwise.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace kedro::testing {

// One platform's place for one test: a folder of its own and the platform that serves it.
class ContractPlace {
public:
    virtual ~ContractPlace() = default;
    virtual Platform& platform() = 0;
    // Another platform over the same files, as a second run would have it.
    virtual std::unique_ptr<Platform> secondRun() = 0;
    // Whether a second run gets ready while this one holds its place (a disk image's run
    // does not: the image is held whole).
    virtual bool secondRunGetsReady() { return true; }
    // The path the platform takes for `name` in the test's folder; `name` may hold
    // backslashes between folders.
    virtual std::string path(const std::string& name) const = 0;
    // Files put and seen from outside the platform.
    virtual void put(const std::string& name, const std::string& bytes) = 0;
    virtual std::optional<std::string> bytesOf(const std::string& name) = 0;
    // Only where the system has them (PlatformCase says which).
    virtual void makeFolder(const std::string&) {}
    // A symbolic link `name` to `target`, a name in the same folder that need not exist.
    virtual void makeSymbolicLink(const std::string&, const std::string&) {}
    // Whether no other user may open the file `name`, where the system keeps such rights
    // per file; nothing where it does not.
    virtual std::optional<bool> forThisUserAlone(const std::string&) { return std::nullopt; }
};

// How a second run in the same folder comes to know of the first.
enum class SecondRun {
    IsBusy,            // its lockFolderOf() gives Busy, and Locked once the first has ended
    IsScripted,        // it gives what the test has set it to give (the in-memory double)
    IsRefusedAtStart,  // the platform locks all it serves as it gets ready (a disk image)
};

struct PlatformCase {
    std::string name;
    std::function<std::unique_ptr<ContractPlace>()> make;
    // Where the platform cannot run here (its tools are not installed): why; else empty.
    std::function<std::string()> missing = [] { return std::string(); };

    // What the system has.
    bool folders = true;
    bool symbolicLinks = false;
    bool hardLinks = true;
    SecondRun secondRun = SecondRun::IsBusy;
    bool lockTellsAMissingFolder = true;  // Unavailable for a folder that is not there

    // The promises platform.h lets this platform keep otherwise, each in one line; empty
    // where it keeps the promise itself.
    std::string nameOnlyWithFlush;  // a created file comes under its name with its flush
    std::string replaceRefused;     // replace() fails and replacesInOneStep() is false
};

inline void PrintTo(const PlatformCase& platformCase, std::ostream* out) { *out << platformCase.name; }

inline std::string caseName(const ::testing::TestParamInfo<PlatformCase>& info) { return info.param.name; }

class PlatformContract : public ::testing::TestWithParam<PlatformCase> {
protected:
    void SetUp() override;

    const PlatformCase& has() const { return GetParam(); }
    Platform& platform() { return place_->platform(); }
    ContractPlace& place() { return *place_; }
    std::string path(const std::string& name) const { return place_->path(name); }

    // The call gave -1, and the layer tells `errorNumber` in the system's words.
    ::testing::AssertionResult failedWith(long long result, int errorNumber);
    // The bytes read from the file open as `h`, from where it stands, up to `count`.
    std::string readFrom(Handle h, std::int32_t count);

private:
    std::unique_ptr<ContractPlace> place_;
};

}  // namespace kedro::testing

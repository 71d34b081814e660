// An exchange inside a disk image made as the program makes it on this system, stopped dead
// in its commit: once the journal stands at its name, the process ends at once (no clean-up,
// no destructor: what a kill leaves) before its write to the image after the first WRITES.
// What it leaves, a half-written image and its journal, is for a later run of either build
// to recover. Built for the tests only; the product has no such hook.
//
//   kedro-stopped-commit WRITES IMAGE LOADER SERVER
//
// Ends with status 137 where it stopped, 3 where the exchange ended before that write.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "cli/options.h"
#include "platform/disk_image/disk_image_platform.h"
#include "platform/system/system_platform.h"
#ifdef _WIN32
#include "platform/windows/win32_break_hold.h"
#include "platform/windows/win32_host_files.h"
#else
#include "platform/linux/linux_break_hold.h"
#include "platform/linux/linux_host_files.h"
#endif

namespace kedro {
namespace {

#ifdef _WIN32
using SystemHostFiles = Win32HostFiles;
using SystemBreakHold = Win32BreakHold;
#else
using SystemHostFiles = LinuxHostFiles;
using SystemBreakHold = LinuxBreakHold;
#endif

constexpr int kStopped = 137;  // as a shell tells a process killed by SIGKILL

bool endsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Where the run stands: the journal in place, and the image's writes made since.
struct Watch {
    unsigned long writes = 0;  // allowed after the journal's rename
    unsigned long made = 0;
    bool journalInPlace = false;
};

// The image file: each write after the journal's rename counted, the process ended at the
// one past those allowed.
class StoppingImage final : public HostFile {
public:
    StoppingImage(std::unique_ptr<HostFile> inner, Watch& watch) : inner_(std::move(inner)), watch_(watch) {}
    HostFile& inner() { return *inner_; }

    int readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) override {
        return inner_->readAt(offset, buffer, count, got);
    }
    int writeAt(std::uint64_t offset, const void* buffer, std::size_t count) override {
        if (watch_.journalInPlace && watch_.made++ == watch_.writes) std::_Exit(kStopped);
        return inner_->writeAt(offset, buffer, count);
    }
    int flush() override { return inner_->flush(); }
    int length(std::uint64_t& bytes) override { return inner_->length(bytes); }
    int cutTo(std::uint64_t bytes) override { return inner_->cutTo(bytes); }

private:
    std::unique_ptr<HostFile> inner_;
    Watch& watch_;
};

// The system's host files, with the image watched and the journal's rename seen.
class StoppingFiles final : public HostFiles {
public:
    explicit StoppingFiles(unsigned long writes) { watch_.writes = writes; }

    int openImage(const std::string& path, ImageOpening how, std::unique_ptr<HostFile>& file) override {
        std::unique_ptr<HostFile> opened;
        const int error = files_.openImage(path, how, opened);
        if (error == 0) file = std::make_unique<StoppingImage>(std::move(opened), watch_);
        return error;
    }
    int openExisting(const std::string& path, std::unique_ptr<HostFile>& file) override {
        return files_.openExisting(path, file);
    }
    int createNew(const std::string& path, std::unique_ptr<HostFile>& file) override {
        return files_.createNew(path, file);
    }
    int rename(const std::string& from, const std::string& to) override {
        const int error = files_.rename(from, to);
        if (error == 0 && endsWith(to, "-journal")) watch_.journalInPlace = true;
        return error;
    }
    int remove(const std::string& path) override { return files_.remove(path); }
    int flushFolderOf(const std::string& path) override { return files_.flushFolderOf(path); }
    int entryAt(const std::string& path, HostEntry& entry) override { return files_.entryAt(path, entry); }
    int resolve(const std::string& path, std::string& resolved) override { return files_.resolve(path, resolved); }
    int mayWrite(const std::string& path) override { return files_.mayWrite(path); }
    int namesOf(HostFile& file, std::uint32_t& names) override { return files_.namesOf(unwrapped(file), names); }
    int openElsewhere(HostFile& image, OtherOpener& who) override {
        return files_.openElsewhere(unwrapped(image), who);
    }

private:
    static HostFile& unwrapped(HostFile& file) {
        auto* image = dynamic_cast<StoppingImage*>(&file);
        return image ? image->inner() : file;
    }

    SystemHostFiles files_;
    Watch watch_;
};

}  // namespace
}  // namespace kedro

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: kedro-stopped-commit WRITES IMAGE LOADER SERVER\n";
        return 2;
    }
    const unsigned long writes = std::strtoul(argv[1], nullptr, 10);
    kedro::SystemPlatform system = kedro::makeSystemPlatform();
    const kedro::DiskImageRunner images = [&](kedro::Platform& on, const std::string& path, kedro::ImageAccess access,
                                              const std::function<int(kedro::ImageSession&)>& command) {
        kedro::StoppingFiles files(writes);
        kedro::SystemBreakHold breaks;
        kedro::DiskImagePlatform image(on, path, kedro::ImageServices{files, breaks, nullptr}, access);
        return command(image);
    };
    const std::vector<std::string> words = kedro::commandLineWords(argc, argv);
    kedro::runCommandLine(*system.files, *system.console, {"--yes", "--image", words[1], words[2], words[3]}, images);
    system.console->flushOutput();
    return 3;
}

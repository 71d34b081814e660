// The image's host files held in memory: a file a name, and what else may stand at a name
// (a folder, a link, a FIFO) as the journal's checks see it. Any call can be made to fail:
// the n-th of all, counted from 1.
#pragma once

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/disk_image/host_file.h"

namespace kedro::testing {

// The calls on the folder and the calls on each file it opened all pass through step() once, so a
// single counter numbers them and one planned fault can land on either kind. Where a call changes
// a name or bytes, step() comes first, so a call that fails with EIO leaves the stored files as
// they were. The setup and inspection members, such as put() and bytesOf(), are not counted.
class MemoryHostFiles final : public HostFiles {
public:
    struct Stored {
        std::string bytes;
        HostEntry::Kind kind = HostEntry::Kind::RegularFile;
        // Only entryAt() reports this number. Names that share one Stored are not counted up into
        // it, so a test that wants another value sets it here.
        std::uint32_t links = 1;
    };
    std::map<std::string, std::shared_ptr<Stored>> names;

    // A fresh Stored takes the name, so a file opened earlier at this path goes on with the old
    // bytes. The reference returned is good for as long as that Stored lives.
    std::string& put(const std::string& path, std::string bytes = {}) {
        names[path] = std::make_shared<Stored>(Stored{std::move(bytes)});
        return names[path]->bytes;
    }
    void putOther(const std::string& path) { names[path] = std::make_shared<Stored>(Stored{{}, HostEntry::Kind::Other, 1}); }
    bool has(const std::string& path) const { return names.count(path) != 0; }
    const std::string& bytesOf(const std::string& path) const { return names.at(path)->bytes; }

    // The n-th call fails; with `andEveryLater`, every call from it on, as after a kill.
    void failCall(std::size_t n, bool andEveryLater = false) {
        // The count is not reset here: n is measured from the object's construction. After five
        // calls, failCall(6) hits the very next one, and failCall(0) plans no failure.
        failAt_ = n;
        stopped_ = andEveryLater;
    }
    std::size_t callCount() const { return calls_; }

    int openImage(const std::string& path, ImageOpening, std::unique_ptr<HostFile>& file) override { return opened(path, file); }
    int openExisting(const std::string& path, std::unique_ptr<HostFile>& file) override {
        if (const int error = step(); error != 0) return error;
        const auto found = names.find(path);
        if (found == names.end()) return ENOENT;
        // An entry made by putOther() is found but refused here, which tells it apart from a name
        // with nothing at it.
        if (found->second->kind != HostEntry::Kind::RegularFile) return EINVAL;
        file = std::make_unique<File>(*this, found->second);
        return 0;
    }
    int createNew(const std::string& path, std::unique_ptr<HostFile>& file) override {
        if (const int error = step(); error != 0) return error;
        if (has(path)) return EEXIST;
        put(path);
        file = std::make_unique<File>(*this, names[path]);
        return 0;
    }
    int rename(const std::string& from, const std::string& to) override {
        if (const int error = step(); error != 0) return error;
        if (!has(from)) return ENOENT;
        // An existing target is never replaced, and renaming a file to its own name gives EEXIST
        // too.
        if (has(to)) return EEXIST;
        names[to] = names[from];
        names.erase(from);
        return 0;
    }
    int remove(const std::string& path) override {
        if (const int error = step(); error != 0) return error;
        // Only the name goes. An open File holds its own share of the Stored and can still read
        // and write it.
        return names.erase(path) != 0 ? 0 : ENOENT;
    }
    int flushFolderOf(const std::string&) override { return step(); }
    int entryAt(const std::string& path, HostEntry& entry) override {
        if (const int error = step(); error != 0) return error;
        const auto found = names.find(path);
        entry = found == names.end() ? HostEntry{} : HostEntry{found->second->kind, found->second->links};
        return 0;
    }
    int resolve(const std::string& path, std::string& resolved) override {
        // Paths are taken as they are, with no links followed. The result is filled in even when
        // step() then fails, so callers have to go by the return value.
        resolved = path;
        return step();
    }
    int mayWrite(const std::string&) override { return step(); }
    int namesOf(HostFile&, std::uint32_t& count) override {
        count = 1;
        return step();
    }
    int openElsewhere(HostFile&, OtherOpener&) override { return step(); }

private:
    class File final : public HostFile {
    public:
        // The reference back is for step(), so the MemoryHostFiles must outlive each File it hands
        // out.
        File(MemoryHostFiles& files, std::shared_ptr<Stored> stored) : files_(files), stored_(std::move(stored)) {}
        int readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) override {
            if (const int error = files_.step(); error != 0) return error;
            const std::string& bytes = stored_->bytes;
            // Reading past the end is no error, it just gets less: with 8 bytes stored, 4 asked at
            // offset 6 give got = 2, and at offset 10 give 0.
            got = offset >= bytes.size() ? 0 : std::min<std::size_t>(count, bytes.size() - offset);
            if (got > 0) std::memcpy(buffer, bytes.data() + offset, got);
            return 0;
        }
        int writeAt(std::uint64_t offset, const void* buffer, std::size_t count) override {
            if (const int error = files_.step(); error != 0) return error;
            std::string& bytes = stored_->bytes;
            // A write beyond the end fills the gap with zeros: 2 bytes written at offset 6 of a
            // 4-byte file make it 8 long, with bytes 4 and 5 zero.
            if (bytes.size() < offset + count) bytes.resize(offset + count, '\0');
            std::memcpy(bytes.data() + offset, buffer, count);
            return 0;
        }
        int flush() override { return files_.step(); }
        int length(std::uint64_t& bytes) override {
            bytes = stored_->bytes.size();
            return files_.step();
        }
        int cutTo(std::uint64_t bytes) override {
            if (const int error = files_.step(); error != 0) return error;
            // This can only shorten a file or keep its length; a longer length is refused rather
            // than padded.
            if (bytes > stored_->bytes.size()) return EINVAL;
            stored_->bytes.resize(bytes);
            return 0;
        }

    private:
        MemoryHostFiles& files_;
        std::shared_ptr<Stored> stored_;
    };

    int opened(const std::string& path, std::unique_ptr<HostFile>& file) {
        if (const int error = step(); error != 0) return error;
        if (!has(path)) return ENOENT;
        file = std::make_unique<File>(*this, names[path]);
        return 0;
    }
    int step() {
        ++calls_;
        // With failAt_ = 3, calls 1 and 2 pass and call 3 gives EIO; call 4 passes again unless
        // stopped_ is set. The test for 0 keeps stopped_ from failing everything when no call is
        // planned to fail.
        return calls_ == failAt_ || (stopped_ && failAt_ != 0 && calls_ > failAt_) ? EIO : 0;
    }

    std::size_t calls_ = 0, failAt_ = 0;
    bool stopped_ = false;
};

}  // namespace kedro::testing

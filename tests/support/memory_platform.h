// A platform held in memory, for tests and the fuzzer: files by name, scripted keys,
// captured output, and any single operation made to fail or come up short.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/disk_image/image_report.h"
#include "platform/disk_image/image_session.h"
#include "platform/platform.h"

namespace kedro {

using Bytes = std::vector<std::uint8_t>;

class MemoryPlatform final : public Platform, public Console {
public:
    enum class Fault { Fail, Short };
    enum class Stop { Before, After };

    // Files, by the name the system would see ('\' and '/' alike).
    void putFile(const std::string& path, Bytes bytes);
    bool hasFile(const std::string& path) const;
    const Bytes& file(const std::string& path) const;
    std::vector<std::string> fileNames() const;
    void linkFile(const std::string& existing, const std::string& alias);  // a hard link
    void protect(const std::string& path);  // it can be neither removed nor replaced
    void setDiskCapacity(std::size_t bytes) { diskCapacity_ = bytes; }
    void setNoHardLinks() { hardLinks_ = false; }  // a FAT-like file system
    void setNoReplace() { replaces_ = false; }       // and no replacing rename (FAT in a disk image)
    void setNoCopyRange() { copiesRanges_ = false; }  // copies between files go by read and write
    void setFolderLock(FolderLock answer) { folderLock_ = answer; }  // what locking the folder gives
    // What the next commitHeldChanges() gives, as a platform that holds changes back would:
    // its error (0: done) and the report takeReport() then gives (a failure's, a warning).
    void setCommit(int error, ImageReport report) {
        commitError_ = error;
        report_ = std::move(report);
    }
    ImageReport takeReport() { return std::exchange(report_, ImageReport{}); }
    std::size_t commitCount() const { return commitCount_; }

    // Operation `n` (counted from 1 over every file operation) fails or comes up short.
    void injectFault(std::size_t n, Fault fault);
    // The machine stops dead just before or just after operation `n`: from there on
    // nothing reaches the files, and every operation fails.
    void stopAt(std::size_t n, Stop when) { stoppedFrom_ = when == Stop::Before ? n : n + 1; }
    // `action` runs as operation `n` begins: the world changes under the run.
    void atOperation(std::size_t n, std::function<void()> action) { actions_[n] = std::move(action); }
    // The machine comes back: the files as they were left; no handle, fault or stop.
    void restart();
    std::size_t operationCount() const { return operations_.size(); }
    const std::vector<std::string>& operations() const { return operations_; }
    // The file each operation concerned, by its system name; empty for none.
    const std::vector<std::string>& operationFiles() const { return operationFiles_; }
    // The handle's position when each operation on a handle began; -1 for the others.
    const std::vector<std::int64_t>& operationPositions() const { return operationPositions_; }
    // How much had been printed when each operation began.
    const std::vector<std::size_t>& outputBeforeOperations() const { return outputBefore_; }
    std::size_t openHandleCount() const { return handles_.size(); }

    void setKeys(const std::string& bytes);  // each byte one key; then end of input
    void addKey(Key key) { keys_.push_back(key); }
    // A caught signal that came before the run asks anything.
    void signalCaught(int signalNumber) { caughtSignal_ = signalNumber; }
    // A caught signal that comes while the keys are read, after those added so far.
    void addSignal(int signalNumber) {
        keys_.push_back(Key{Key::Kind::Break, 0});
        signalComing_ = signalNumber;
    }
    bool keysActive() const { return keysActive_; }
    const std::string& output() const { return output_; }
    const std::string& errors() const { return errors_; }  // what went to standard error
    void setOutputError(int errorNumber) { outputError_ = errorNumber; }  // standard output fails so

    Handle openRead(const std::string& path) override;
    Handle create(const std::string& path) override;
    std::int32_t length(Handle h) override;
    std::int32_t read(Handle h, void* buffer, std::int32_t count) override;
    std::int32_t write(Handle h, const void* buffer, std::int32_t count) override;
    std::int32_t seek(Handle h, std::uint32_t position) override;
    std::int32_t position(Handle h) override;
    std::int32_t copyRange(Handle from, Handle to, std::int32_t count) override;
    int writeOut(Handle h) override;
    int flush(Handle h) override;
    int close(Handle h) override;
    int rename(const std::string& oldPath, const std::string& newPath) override;
    int replace(const std::string& from, const std::string& to) override;
    int link(const std::string& existing, const std::string& newName) override;
    int remove(const std::string& path) override;
    PathKind kindOf(const std::string& path) override;
    int nameCountOf(const std::string& path) override;
    FolderLock lockFolderOf(const std::string& path) override;
    int flushDirectoryOf(const std::string& path) override;
    int sameFile(Handle h, const std::string& path, bool& same) override;
    int copyPermissions(Handle from, Handle to) override;
    bool mayCreateIn(const std::string& path) override;
    // The limits of a common file system: 255 bytes a name.
    bool nameFits(const std::string& path) override;
    bool replacesInOneStep(const std::string&) override { return replaces_; }
    int commitHeldChanges() override {
        ++commitCount_;
        lastError_ = std::exchange(commitError_, 0);
        return lastError_ == 0 ? 0 : -1;
    }

    std::size_t longestPath() const override { return 4095; }
    int lastError() const override { return lastError_; }

    void writeText(std::string_view text) override { output_.append(text); }
    int outputError() const override { return outputError_; }
    void writeError(std::string_view text) override { errors_.append(text); }
    void flushOutput() override {}

    void beginKeys() override { keysActive_ = true; }
    Key readKey() override;
    void endKeys() override { keysActive_ = false; }
    int caughtSignal() const override { return caughtSignal_; }

private:
    int commitError_ = 0;
    ImageReport report_;
    std::size_t commitCount_ = 0;
    struct Node {
        Bytes data;
    };
    struct Open {
        std::shared_ptr<Node> node;
        std::string name;
        std::uint32_t position = 0;
        bool writable = false;
    };

    // Counts the operation; gives the fault planned for it, if any.
    const Fault* begin(const char* name, const std::string& path = {}, std::int64_t at = -1);
    const Fault* begin(const char* name, Handle h);
    int fail(int errorNumber);
    Open* find(Handle h);
    std::size_t bytesStored() const;

    std::map<std::string, std::shared_ptr<Node>> files_;
    std::set<std::string> protected_;
    std::map<Handle, Open> handles_;
    Handle nextHandle_ = 3;
    std::size_t diskCapacity_ = SIZE_MAX;
    std::map<std::size_t, Fault> faults_;
    std::map<std::size_t, std::function<void()>> actions_;
    std::size_t stoppedFrom_ = SIZE_MAX;
    bool hardLinks_ = true;
    bool replaces_ = true;
    bool copiesRanges_ = true;
    FolderLock folderLock_ = FolderLock::Locked;
    std::vector<std::string> operations_;
    std::vector<std::string> operationFiles_;
    std::vector<std::int64_t> operationPositions_;
    std::vector<std::size_t> outputBefore_;
    int lastError_ = 0;
    std::deque<Key> keys_;
    bool keysActive_ = false;
    int signalComing_ = 0;
    int caughtSignal_ = 0;
    std::string output_;
    std::string errors_;
    int outputError_ = 0;
};

// A disk image's session over the in-memory files: nothing to get ready, and the commit as
// the files' setCommit() scripts it.
class MemoryImageSession final : public ImageSession {
public:
    explicit MemoryImageSession(MemoryPlatform& files) : files_(files) {}
    Platform& files() override { return files_; }
    int prepare(const std::vector<std::string>&, ImageReports&) override { return 0; }
    int discardJournal(ImageReports&) override { return 0; }
    int finish(ImageReports& said) override {
        const int failed = files_.commitHeldChanges();
        if (ImageReport report = files_.takeReport()) said.push_back(report);
        return failed == 0 ? 0 : files_.lastError();
    }
    ImageReport takeReport() override { return files_.takeReport(); }

private:
    MemoryPlatform& files_;
};

}  // namespace kedro

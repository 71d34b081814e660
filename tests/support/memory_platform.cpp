/*
 * Files live in a map from system name to a shared node of bytes, and open handles share those
 * nodes, so hard links, renames and removals work on names while the bytes stay with whoever still
 * holds them. File operations start in begin(), which numbers and logs them and hands back a
 * planned fault; they then check names or handles, and report errors through fail(), which sets
 * lastError_. Names pass through systemPath() before they are looked up, so differently spelled
 * paths can meet at one entry. Key reading and nameFits() stay outside the numbering.
 */
#include "support/memory_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/paths.h"

namespace kedro {

// The name gets a new node, so handles and hard links to the former one keep the former bytes.
void MemoryPlatform::putFile(const std::string& path, Bytes bytes) {
    auto node = std::make_shared<Node>();
    node->data = std::move(bytes);
    files_[systemPath(path)] = node;
}

bool MemoryPlatform::hasFile(const std::string& path) const { return files_.count(systemPath(path)) != 0; }

const Bytes& MemoryPlatform::file(const std::string& path) const {
    const auto it = files_.find(systemPath(path));
    if (it == files_.end()) throw std::out_of_range("no file " + path);
    return it->second->data;
}

std::vector<std::string> MemoryPlatform::fileNames() const {
    std::vector<std::string> names;
    for (const auto& entry : files_) names.push_back(entry.first);
    return names;
}

// Both names end up on one node, so a write through either is seen by the other. A missing
// `existing` throws from at(), before the alias is entered.
void MemoryPlatform::linkFile(const std::string& existing, const std::string& alias) {
    files_[systemPath(alias)] = files_.at(systemPath(existing));
}

// The name need not have a file: kindOf() then still reports a regular file there, and create()
// answers EEXIST.
void MemoryPlatform::protect(const std::string& path) { protected_.insert(systemPath(path)); }

void MemoryPlatform::injectFault(std::size_t n, Fault fault) { faults_[n] = fault; }

void MemoryPlatform::setKeys(const std::string& bytes) {
    keys_.clear();
    // The cast keeps bytes from 0x80 up positive where char is signed: 0xE9 becomes 233, not -23.
    for (const char c : bytes) keys_.push_back(Key{Key::Kind::Char, static_cast<unsigned char>(c)});
}

// Numbering starts again at 1, so faults for the next run are planned after this call. Files,
// protected names, disk capacity, the file system switches and unread keys stay. nextHandle_ also
// runs on, so a handle from before the restart is not given out again and fails with EBADF.
void MemoryPlatform::restart() {
    handles_.clear();
    faults_.clear();
    actions_.clear();
    stoppedFrom_ = SIZE_MAX;
    operations_.clear();
    operationFiles_.clear();
    operationPositions_.clear();
    outputBefore_.clear();
    output_.clear();
    lastError_ = 0;
}

// The name logged is the one the handle was opened under, even if the file has been renamed since.
// A handle that is not open is logged with an empty name and -1.
const MemoryPlatform::Fault* MemoryPlatform::begin(const char* name, Handle h) {
    const Open* open = find(h);
    return begin(name, open ? open->name : std::string(), open ? std::int64_t{open->position} : -1);
}

const MemoryPlatform::Fault* MemoryPlatform::begin(const char* name, const std::string& path, std::int64_t at) {
    static const Fault stopped = Fault::Fail;
    // The four logs grow together, so operation n stands at index n - 1 in each, failed operations
    // included.
    operations_.emplace_back(name);
    operationFiles_.push_back(path.empty() ? path : systemPath(path));
    operationPositions_.push_back(at);
    outputBefore_.push_back(output_.size());
    // With stopAt(3, Before) operation 3 already fails; with After, stoppedFrom_ is 4 and
    // operation 3 still completes. This test comes before the action, so no action runs on a
    // stopped machine.
    if (operations_.size() >= stoppedFrom_) return &stopped;
    if (const auto action = actions_.find(operations_.size()); action != actions_.end()) action->second();
    // The lookup follows the action, so an action may still plan a fault for the operation it runs
    // in. Callers likewise look up handles and names after begin(), to see what the action
    // changed.
    const auto it = faults_.find(operations_.size());
    return it == faults_.end() ? nullptr : &it->second;
}

// The -1 serves handles, counts and status results alike. Success mostly leaves lastError_ alone,
// so it tells something only after a failure.
int MemoryPlatform::fail(int errorNumber) {
    lastError_ = errorNumber;
    return -1;
}

MemoryPlatform::Open* MemoryPlatform::find(Handle h) {
    const auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : &it->second;
}

std::size_t MemoryPlatform::bytesStored() const {
    std::set<const Node*> counted;
    std::size_t total = 0;
    for (const auto& entry : files_) {
        // A node with several names takes up room once. One that has lost its last name is not
        // counted, even while a handle holds it.
        if (counted.insert(entry.second.get()).second) total += entry.second->data.size();
    }
    return total;
}

Handle MemoryPlatform::openRead(const std::string& path) {
    // Any fault fails the operation here, Short included; only read, write and copyRange tell the
    // two apart.
    if (begin("openRead", path)) return fail(EIO);
    const auto it = files_.find(systemPath(path));
    if (it == files_.end()) return fail(ENOENT);
    const Handle h = nextHandle_++;
    handles_[h] = Open{it->second, systemPath(path), 0, false};
    return h;
}

Handle MemoryPlatform::create(const std::string& path) {
    if (begin("create", path)) return fail(EIO);
    const std::string name = systemPath(path);
    // An existing file is never truncated or reopened.
    if (protected_.count(name) || files_.count(name)) return fail(EEXIST);
    auto& node = files_[name];
    node = std::make_shared<Node>();
    const Handle h = nextHandle_++;
    handles_[h] = Open{node, name, 0, true};
    return h;
}

std::int32_t MemoryPlatform::length(Handle h) {
    if (begin("length", h)) return fail(EIO);
    Open* open = find(h);
    if (!open) return fail(EBADF);
    return static_cast<std::int32_t>(open->node->data.size());
}

std::int32_t MemoryPlatform::read(Handle h, void* buffer, std::int32_t count) {
    const Fault* fault = begin("read", h);
    if (fault && *fault == Fault::Fail) return fail(EIO);
    Open* open = find(h);
    if (!open) return fail(EBADF);
    const Bytes& data = open->node->data;
    std::size_t available = open->position < data.size() ? data.size() - open->position : 0;
    // With 60 bytes left and 100 asked, n is 60, and a Short fault makes it 30. A single byte is
    // halved to 0, which looks to the caller like the end of the file.
    std::size_t n = std::min<std::size_t>(available, static_cast<std::size_t>(count));
    if (fault) n /= 2;  // comes up short, with no error recorded
    if (n > 0) std::memcpy(buffer, data.data() + open->position, n);
    open->position += static_cast<std::uint32_t>(n);
    return static_cast<std::int32_t>(n);
}

std::int32_t MemoryPlatform::write(Handle h, const void* buffer, std::int32_t count) {
    const Fault* fault = begin("write", h);
    if (fault && *fault == Fault::Fail) return fail(EIO);
    Open* open = find(h);
    if (!open || !open->writable) return fail(EBADF);
    Bytes& data = open->node->data;
    const std::size_t end = static_cast<std::size_t>(open->position) + static_cast<std::size_t>(count);
    // Only bytes past the present end need room. Say the capacity is 100 with 90 stored, and 30
    // bytes go to position 30 of a 40-byte file: growth is 20, room 10, so 20 bytes are written
    // and the file ends at 50.
    const std::size_t growth = end > data.size() ? end - data.size() : 0;
    std::size_t n = static_cast<std::size_t>(count);
    const std::size_t stored = bytesStored();
    const std::size_t room = stored < diskCapacity_ ? diskCapacity_ - stored : 0;
    if (growth > room) n -= growth - room;  // the disk is full
    if (fault) n /= 2;
    if (n > 0) {
        if (open->position + n > data.size()) data.resize(open->position + n);
        std::memcpy(data.data() + open->position, buffer, n);
    }
    open->position += static_cast<std::uint32_t>(n);
    // Any short write leaves ENOSPC, whether the disk was full or a Short fault halved it.
    if (n < static_cast<std::size_t>(count)) lastError_ = ENOSPC;
    return static_cast<std::int32_t>(n);
}

std::int32_t MemoryPlatform::copyRange(Handle from, Handle to, std::int32_t count) {
    const Fault* fault = begin("copyRange", to);
    if (fault && *fault == Fault::Fail) return fail(EIO);
    // The refusal comes after begin(), so a copy attempt counts as an operation even where ranges
    // are not copied.
    if (!copiesRanges_) return fail(EXDEV);
    Open* source = find(from);
    Open* target = find(to);
    if (!source || !target || !target->writable) return fail(EBADF);
    const Bytes& in = source->node->data;
    const std::size_t available = source->position < in.size() ? in.size() - source->position : 0;
    std::size_t n = std::min(available, static_cast<std::size_t>(count));
    Bytes& out = target->node->data;
    const std::size_t end = static_cast<std::size_t>(target->position) + n;
    const std::size_t growth = end > out.size() ? end - out.size() : 0;
    const std::size_t stored = bytesStored();
    const std::size_t room = stored < diskCapacity_ ? diskCapacity_ - stored : 0;
    if (growth > room) {
        // Returning 0 here would read as the end of the source, so a full disk is an error. With
        // some room left the copy is merely short, and lastError_ is untouched.
        if (room == 0 && n > 0) return fail(ENOSPC);
        n -= growth - room;
    }
    // A single byte is not halved, since 0 would again pass for the end of the source.
    if (fault && n > 1) n /= 2;
    // Both handles may be on the same node, and the resize below could then move the bytes being
    // read, so they are copied out first.
    const Bytes bytes(in.begin() + source->position, in.begin() + source->position + static_cast<std::ptrdiff_t>(n));
    if (target->position + n > out.size()) out.resize(target->position + n);
    std::copy(bytes.begin(), bytes.end(), out.begin() + target->position);
    source->position += static_cast<std::uint32_t>(n);
    target->position += static_cast<std::uint32_t>(n);
    return static_cast<std::int32_t>(n);
}

std::int32_t MemoryPlatform::seek(Handle h, std::uint32_t position) {
    if (begin("seek", h)) return fail(EIO);
    Open* open = find(h);
    if (!open) return fail(EBADF);
    // The position is not held to the file's length: a read from beyond the end gets 0 bytes.
    open->position = position;
    return static_cast<std::int32_t>(position);
}

std::int32_t MemoryPlatform::position(Handle h) {
    if (begin("position", h)) return fail(EIO);
    Open* open = find(h);
    if (!open) return fail(EBADF);
    return static_cast<std::int32_t>(open->position);
}

// Written bytes are in the node at once, so this and flush() only check the handle. A stop
// therefore loses nothing written before it, flushed or not.
int MemoryPlatform::writeOut(Handle h) {
    if (begin("writeOut", h)) return fail(EIO);
    if (!find(h)) return fail(EBADF);
    return 0;
}

int MemoryPlatform::flush(Handle h) {
    if (begin("flush", h)) return fail(EIO);
    if (!find(h)) return fail(EBADF);
    return 0;
}

int MemoryPlatform::close(Handle h) {
    // This has to precede the erase, as begin() takes the file name and position for the log from
    // the open handle.
    const Fault* fault = begin("close", h);
    // A close that fails still releases the handle, as on POSIX.
    const bool wasOpen = handles_.erase(h) != 0;
    if (fault) return fail(EIO);
    return wasOpen ? 0 : fail(EBADF);
}

int MemoryPlatform::rename(const std::string& oldPath, const std::string& newPath) {
    if (begin("rename", oldPath)) return fail(EIO);
    const std::string from = systemPath(oldPath);
    const std::string to = systemPath(newPath);
    const auto it = files_.find(from);
    if (it == files_.end()) return fail(ENOENT);
    // Unlike replace(), this never takes over a name in use, its own included.
    if (files_.count(to) || protected_.count(to)) return fail(EEXIST);
    files_[to] = it->second;
    files_.erase(from);
    return 0;
}

int MemoryPlatform::replace(const std::string& from, const std::string& to) {
    if (begin("replace", from)) return fail(EIO);
    if (!replaces_) return fail(ENOTSUP);
    const auto it = files_.find(systemPath(from));
    if (it == files_.end()) return fail(ENOENT);
    if (protected_.count(systemPath(to))) return fail(EACCES);
    // The node is held here because erasing the entry invalidates `it`. Erasing before inserting
    // also matters when both names are the same: the file is put back, where the other order would
    // lose it.
    const std::shared_ptr<Node> node = it->second;
    files_.erase(it);
    files_[systemPath(to)] = node;
    return 0;
}

int MemoryPlatform::link(const std::string& existing, const std::string& newName) {
    if (begin("link", newName)) return fail(EIO);
    if (!hardLinks_) return fail(EPERM);
    const auto it = files_.find(systemPath(existing));
    if (it == files_.end()) return fail(ENOENT);
    const std::string name = systemPath(newName);
    if (files_.count(name) || protected_.count(name)) return fail(EEXIST);
    files_[name] = it->second;
    return 0;
}

int MemoryPlatform::remove(const std::string& path) {
    if (begin("remove", path)) return fail(EIO);
    const std::string name = systemPath(path);
    if (protected_.count(name)) return fail(EACCES);
    // Only this name goes; other links and open handles keep the node.
    if (files_.erase(name) == 0) return fail(ENOENT);
    return 0;
}

PathKind MemoryPlatform::kindOf(const std::string& path) {
    if (begin("kindOf", path)) {
        // Called for lastError_ alone, as the -1 has no place in a PathKind.
        fail(EIO);
        return PathKind::Unknown;
    }
    const std::string name = systemPath(path);
    return files_.count(name) || protected_.count(name) ? PathKind::RegularFile : PathKind::Missing;
}

int MemoryPlatform::nameCountOf(const std::string& path) {
    if (begin("nameCountOf", path)) return fail(EIO);
    const std::string name = systemPath(path);
    if (protected_.count(name)) return 1;
    const auto it = files_.find(name);
    if (it == files_.end()) return fail(ENOENT);
    int names = 0;
    // Names are matched by node, not by content: a file with two further links gives 3, while an
    // equal copy is not counted.
    for (const auto& entry : files_) names += entry.second == it->second ? 1 : 0;
    return names;
}

FolderLock MemoryPlatform::lockFolderOf(const std::string& path) {
    if (begin("lockFolder", path)) {
        fail(EIO);
        return FolderLock::Unavailable;
    }
    if (folderLock_ == FolderLock::Unavailable) fail(ENOLCK);
    return folderLock_;
}

int MemoryPlatform::flushDirectoryOf(const std::string& path) {
    if (begin("flushDirectory", path)) return fail(EIO);
    return 0;
}

int MemoryPlatform::sameFile(Handle h, const std::string& path, bool& same) {
    // Set first, so each failure below leaves it false. A path with no file is no failure: the
    // call returns 0 with same false.
    same = false;
    if (begin("sameFile", path)) return fail(EIO);
    Open* open = find(h);
    if (!open) return fail(EBADF);
    const auto it = files_.find(systemPath(path));
    same = it != files_.end() && it->second == open->node;
    return 0;
}

int MemoryPlatform::copyPermissions(Handle from, Handle to) {
    if (begin("copyPermissions", to)) return fail(EIO);
    if (!find(from) || !find(to)) return fail(EBADF);
    return 0;
}

bool MemoryPlatform::mayCreateIn(const std::string& path) {
    if (begin("mayCreateIn", path)) {
        fail(EIO);
        return false;
    }
    return true;
}

// As begin() is not called, this check shifts no operation number and still answers after a stop.
bool MemoryPlatform::nameFits(const std::string& path) {
    if (fitsNameLimits(systemPath(path), longestPath(), kLongestName)) return true;
    fail(ENAMETOOLONG);
    return false;
}

Key MemoryPlatform::readKey() {
    if (keys_.empty()) return Key{Key::Kind::End, 0};
    const Key key = keys_.front();
    keys_.pop_front();
    // The signal shows only once the reader reaches its Break key, so keys queued before it are
    // read with no signal caught yet.
    if (key.kind == Key::Kind::Break) caughtSignal_ = signalComing_;
    return key;
}

}  // namespace kedro

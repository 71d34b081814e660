// The image file and its journal as the host holds them: the one seam between the disk-image
// room and the system, with a Linux side (platform/linux/linux_host_files.*, on SystemCalls)
// and a Win32 side (platform/windows/win32_host_files.*). Nothing in this room calls the
// system itself.
//
// Every call gives 0 or an error number (errno's numbers on both systems); a count or a
// length comes back through an out-value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kedro {

// One open file of the host.
class HostFile {
public:
    virtual ~HostFile() = default;
    // Up to `count` bytes from `offset` into `buffer`; `got` is short only at the file's end.
    virtual int readAt(std::uint64_t offset, void* buffer, std::size_t count, std::size_t& got) = 0;
    // All `count` bytes at `offset`, or the error (ENOSPC where the disk is full).
    virtual int writeAt(std::uint64_t offset, const void* buffer, std::size_t count) = 0;
    virtual int flush() = 0;  // to stable storage
    virtual int length(std::uint64_t& bytes) = 0;
    // The file shortened to `bytes`: only ever a file this run made longer, back to the length
    // it had before (a dynamic image's new blocks, after a failure).
    virtual int cutTo(std::uint64_t bytes) = 0;
};

// How the image is opened: an exchange writes it and shares it with no other program (the
// lock an emulator takes on the images it runs; EBUSY where another holds one); an inspection
// reads it and shares it with other readers (EBUSY where a writer holds it).
enum class ImageOpening { Exchange, Inspection };

// What stands at a name, as the journal's name is judged: nothing, a regular file (with
// how many names it has), or anything else (a folder, a link, a FIFO, a device).
struct HostEntry {
    enum class Kind { Missing, RegularFile, Other } kind = Kind::Missing;
    std::uint32_t links = 0;
};

// A program seen holding the image open: its name (from its executable's path) and process
// number, either empty or 0 where they cannot be seen.
struct OtherOpener {
    std::string program;
    int process = 0;
};

class HostFiles {
public:
    virtual ~HostFiles() = default;
    // The image at `path` (links followed), opened and locked as `how` says.
    virtual int openImage(const std::string& path, ImageOpening how, std::unique_ptr<HostFile>& file) = 0;
    // A regular file read-only, never through a link and never waiting (a FIFO or a device
    // there gives ENXIO or EINVAL, a link ELOOP, a folder EISDIR).
    virtual int openExisting(const std::string& path, std::unique_ptr<HostFile>& file) = 0;
    // A new file for this user alone, read-write; EEXIST when anything of that name exists.
    virtual int createNew(const std::string& path, std::unique_ptr<HostFile>& file) = 0;
    virtual int rename(const std::string& from, const std::string& to) = 0;  // never replaces
    virtual int remove(const std::string& path) = 0;                         // a file's name
    virtual int flushFolderOf(const std::string& path) = 0;  // the folder's entries, durable
    virtual int entryAt(const std::string& path, HostEntry& entry) = 0;  // never follows a link
    // The path with every link followed, so that each name of the image finds its journal.
    virtual int resolve(const std::string& path, std::string& resolved) = 0;
    // Whether this user may write `path` (a file, or a folder to make files in): 0 when so.
    virtual int mayWrite(const std::string& path) = 0;
    // How many names the open image has: a second one would not find the journal.
    virtual int namesOf(HostFile& file, std::uint32_t& names) = 0;
    // Whether another open file of the image exists, whether or not its program locks: 0 when
    // none is seen, EBUSY with `who` told where one is.
    virtual int openElsewhere(HostFile& image, OtherOpener& who) = 0;
};

}  // namespace kedro

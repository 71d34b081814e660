// The services the utility takes from the operating system: files, paths as the system
// sees them, the console and the keyboard. Every one of them goes through this interface,
// so a whole run can be driven in-process with an in-memory platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kedro {

using Handle = int;
constexpr Handle kNoHandle = -1;

// One key of the answer to the question, as the keyboard reading gives it.
struct Key {
    // Interrupt: Ctrl-C where it comes as a key (a Windows console), which ends the run.
    enum class Kind { Char, Ignored, End, Interrupt };
    Kind kind = Kind::End;
    unsigned char ch = 0;  // the byte, for Kind::Char
};

// What stands at a name. Other is anything else: a device, a FIFO, a socket.
enum class PathKind { Missing, RegularFile, SymbolicLink, Folder, Other, Unknown };

// Locked: this run holds the folder. Busy: another run does. Unavailable: the folder cannot
// be locked here (no right to read it, no locks on its file system), and the run goes on.
enum class FolderLock { Locked, Busy, Unavailable };

class Platform {
public:
    virtual ~Platform() = default;

    // Files. Every failure sets the layer's last error number.
    virtual Handle openRead(const std::string& path) = 0;  // kNoHandle on failure
    // A new file, read-write; fails when anything of that name exists (never follows a
    // symbolic link, never empties a file).
    virtual Handle create(const std::string& path) = 0;
    virtual std::int32_t length(Handle h) = 0;  // -1 on failure; position unchanged
    // Bytes read, 0 at end of file, -1 on failure.
    virtual std::int32_t read(Handle h, void* buffer, std::int32_t count) = 0;
    // Bytes written, -1 on failure; a full disk gives the short count.
    // A write may be held back and go to the file with a later call on the same handle;
    // when it then fails, that call and every later write, writeOut, flush and position
    // on the handle fail with its error. So a step that writes ends with writeOut, and a
    // failure of its writes is its own.
    virtual std::int32_t write(Handle h, const void* buffer, std::int32_t count) = 0;
    virtual std::int32_t seek(Handle h, std::uint32_t position) = 0;
    virtual std::int32_t position(Handle h) = 0;
    virtual int writeOut(Handle h) = 0;  // what is held back goes to the file; 0 on success
    virtual int flush(Handle h) = 0;     // to stable storage; 0 on success
    virtual void close(Handle h) = 0;
    // 0 on success; fails when a file of the new name exists, never replacing it.
    virtual int rename(const std::string& oldPath, const std::string& newPath) = 0;
    // Gives `to` the file of `from` in one step, replacing whatever `to` named; 0 on success.
    virtual int replace(const std::string& from, const std::string& to) = 0;
    // A second name for the file `existing`; fails when `newName` exists. 0 on success.
    virtual int link(const std::string& existing, const std::string& newName) = 0;
    virtual int remove(const std::string& path) = 0;  // a name, never a folder; 0 on success
    // What a name is, without following a symbolic link; Unknown (error set) when that
    // cannot be told.
    virtual PathKind kindOf(const std::string& path) = 0;
    // The one exchange at a time in the folder of `path`, held until the platform ends.
    virtual FolderLock lockFolderOf(const std::string& path) = 0;
    // Makes the directory entries of the folder holding `path` durable; 0 on success.
    virtual int flushDirectoryOf(const std::string& path) = 0;
    // Gives `to` the access rights of `from` (and its owner and group, where the system lets
    // this user give them); 0 on success.
    virtual int copyPermissions(Handle from, Handle to) = 0;
    // 0 when this user may make a new file in the folder holding `path`, as far as that can
    // be told without making one; -1 (error set) when not.
    virtual int canCreateIn(const std::string& path) = 0;
    // 1 when `path` names the very file open as `h`, 0 when not (or when nothing is
    // there), -1 when that cannot be told.
    virtual int isSameFile(Handle h, const std::string& path) = 0;

    // Gives the closed file `to` the attributes of `from` that the system keeps beside the
    // access rights (read-only, hidden, system and archive on Windows); 0 on success.
    // Where there are none, nothing to do.
    virtual int copyAttributes(const std::string&, const std::string&) { return 0; }
    // A path as this system's file calls take it: where they drop the trailing dots and
    // spaces of each name (Windows), without them; elsewhere unchanged. Names derived from
    // a path (the backup's, the target's) are formed from this.
    virtual std::string systemNameOf(const std::string& path) const { return path; }

    // A path from the command line as the run holds and shows it: where the file system
    // ignores case, folded to upper case; elsewhere as typed, since folding would name
    // another file.
    virtual std::string commandLinePath(const std::string& argument) const { return argument; }
    // The longest path, in bytes, that this system's file calls take.
    virtual std::size_t longestPath() const = 0;

    // The last error number of this layer, 0 until an operation fails.
    virtual int lastError() const = 0;
    // Its message and a line feed; 0 gives "Error 0".
    virtual std::string errorText() const = 0;

    // Standard output: at once on a terminal, in blocks when redirected.
    virtual void writeText(std::string_view text) = 0;
    virtual void flushOutput() = 0;

    // The keyboard, for the one question: begin switches to single-key reading and
    // drops what was typed so far; end puts the input back as it was.
    virtual void beginKeys() = 0;
    virtual Key readKey() = 0;
    virtual void endKeys() = 0;
};

// The text for an error number: 0 gives "Error 0", any other the system's message,
// each with a line feed.
std::string errorTextFor(int errorNumber);

// Error numbers of a hard link that the file system refuses (FAT and the like); a folder
// there takes two renames in its place.
bool hardLinksRefused(int errorNumber);

}  // namespace kedro

// The files and paths the utility takes from the operating system. Every file call goes
// through this interface (the console through its own, console.h), so a whole run can be
// driven in-process with an in-memory platform. Its implementations: linux/linux_platform.h,
// windows/win32_platform.h, disk_image/disk_image_platform.h (whose session, for what only a
// disk image needs, is disk_image/image_session.h), and the tests' memory platform.
//
// Below this seam one rule holds: a call gives 0 or an error number (errno's), with a count
// or position as an out-value, and a reason enum where it can fail for reasons of its own
// (a damaged volume); no layer below the stages words a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kedro {

using Handle = int;
constexpr Handle kNoHandle = -1;

// What stands at a name. Other is anything else: a device, a FIFO, a socket.
enum class PathKind { Missing, RegularFile, SymbolicLink, Folder, Other, Unknown };

// Locked: this run holds the folder. Busy: another run does. InTheWay: something that is no
// stale lock stands at the lock's name (a folder, a link, a file with bytes or a second
// name), never removed. Unavailable: no lock can be taken there (a file system without
// locks, a missing folder), with the error set; the run is refused.
enum class FolderLock { Locked, Busy, InTheWay, Unavailable };

// The text for an error number: 0 gives "Error 0", any other the system's message,
// each with a line feed.
std::string errorTextFor(int errorNumber);

// The seam's rules, for every call below:
// - Results. A file call that fails gives -1 (kNoHandle for an open) and sets the layer's
//   error number, which lastError() and errorText() then tell; a call that succeeds gives
//   0, or the count, position or handle that its line names. A yes-or-no question answers
//   with a bool, and a no sets the error number that tells why. kindOf and lockFolderOf
//   answer with their own enums, which hold their failures.
// - Held-back writes. A write may be held back and go to the file with a later call on
//   the same handle. When it then fails, that call and every later write, writeOut, flush,
//   position and close on the handle fail with its error; a read never does. So a step that
//   writes ends with writeOut, and a failure of its writes is its own.
// - Positions are 32-bit: a file of 2 GiB or more has no length here (EFBIG).
// - New files. create() makes the name at once, for this user alone, empty; the bytes
//   written are the file's once writeOut() has given 0, and survive a power cut once
//   flush() has. A name made or changed by create, rename, replace, link or remove
//   survives a power cut once flushDirectoryOf() its folder has given 0. link() gives the
//   one file a second name (sameFile() then holds for both names), or fails, with
//   hardLinksRefused() true, where the file system has none; the caller then copies.
//   sameFile() tells one file by its identity, whatever name leads to it.
//   The disk-image platform keeps this but for one promise, said where it is made:
//   replace() is refused (replacesInOneStep() is false: the caller makes way by a rename).
class Platform {
public:
    virtual ~Platform() = default;

    // ---- Files.
    virtual Handle openRead(const std::string& path) = 0;  // a plain file, at position 0
    // A new file, read-write; fails when anything of that name exists (never follows a
    // symbolic link, never empties a file).
    virtual Handle create(const std::string& path) = 0;
    virtual std::int32_t length(Handle h) = 0;  // the length; the position stays
    // Bytes read, 0 at the end of the file.
    virtual std::int32_t read(Handle h, void* buffer, std::int32_t count) = 0;
    // Bytes written; a full disk gives the short count, with the error number set.
    virtual std::int32_t write(Handle h, const void* buffer, std::int32_t count) = 0;
    // The new position; a position past the end is no failure (a read there gives 0).
    virtual std::int32_t seek(Handle h, std::uint32_t position) = 0;
    virtual std::int32_t position(Handle h) = 0;  // where the next write lands
    // Up to `count` bytes from `from`'s position to `to`'s position, inside the system where
    // it can (both positions move): the count copied, which may be short (0 at the end of
    // `from`). Where the system cannot copy between these two files, -1 with an error for
    // which copiesByReadAndWrite() holds: the caller then reads and writes.
    virtual std::int32_t copyRange(Handle from, Handle to, std::int32_t count) = 0;
    virtual int writeOut(Handle h) = 0;  // what is held back goes to the file
    virtual int flush(Handle h) = 0;     // to stable storage
    // The handle is gone whatever the result; -1 tells that a held-back write failed.
    virtual int close(Handle h) = 0;
    // Never replaces: fails when anything of the new name exists.
    virtual int rename(const std::string& oldPath, const std::string& newPath) = 0;
    // Gives `to` the file of `from` in one step, replacing whatever `to` named.
    virtual int replace(const std::string& from, const std::string& to) = 0;
    // A second name for the file `existing`; fails when `newName` exists, and with an error
    // for which hardLinksRefused() holds where the file system has no hard links.
    virtual int link(const std::string& existing, const std::string& newName) = 0;
    virtual int remove(const std::string& path) = 0;  // a name, never a folder
    // What a name is, without following a symbolic link; Unknown (error set) when that
    // cannot be told.
    virtual PathKind kindOf(const std::string& path) = 0;
    // The one exchange at a time in the folder of `path`, held until the platform ends.
    virtual FolderLock lockFolderOf(const std::string& path) = 0;
    // The same for a run that writes nothing (--check): it makes no lock file, and a
    // missing one counts as free.
    virtual FolderLock probeFolderLockOf(const std::string& path) { return lockFolderOf(path); }
    // Makes the directory entries of the folder holding `path` durable.
    virtual int flushDirectoryOf(const std::string& path) = 0;
    // Gives `to` the access rights of `from`, and its owner and group where the system lets
    // this user give them.
    virtual int copyPermissions(Handle from, Handle to) = 0;
    // Gives the closed file `to` the attributes of `from` that the system keeps beside the
    // access rights (read-only, hidden, system and archive on Windows); where there are
    // none, there is nothing to do.
    virtual int copyAttributes(const std::string&, const std::string&) { return 0; }
    // Whether this user may make a new file in the folder holding `path`, as far as that
    // can be told without making one (a disk image: whether its journal can be made).
    virtual bool mayCreateIn(const std::string& path) = 0;
    // Whether `path` names the very file open as `h` (false when nothing is there): 0 with
    // `same` told, -1 when that cannot be told.
    virtual int sameFile(Handle h, const std::string& path, bool& same) = 0;
    // The path of the file that `path` names: where it is a symbolic link, the file the
    // link leads to, so that the file is changed in its own folder and the link stays a
    // link; else `path` itself. When the link cannot be followed, `path` itself.
    virtual std::string fileNamedBy(const std::string& path) { return path; }
    // Whether the folder holding `path` has room for a new file of `length` bytes (ENOSPC
    // when not). Only a disk image's volume is judged (its free clusters are known exactly);
    // a host's disk is not (quotas and reserved blocks make it a guess).
    virtual bool hasRoomFor(const std::string&, std::uint64_t) { return true; }
    // Whether the file system can hold a name as long as `path` and its last part, as far
    // as that can be told without making one (ENAMETOOLONG when not).
    virtual bool nameFits(const std::string& path) = 0;
    // Whether the file at `path` may be replaced by a rename, as far as that can be told
    // without trying: not (EPERM) for a file that is immutable or append-only or that a
    // sticky folder keeps for another user, nor (EROFS) on a file system mounted read-only.
    // Where nothing tells, true.
    virtual bool mayReplace(const std::string&) { return true; }
    // How many names the file at `path` has (a symbolic link is not followed): the count, or
    // -1 with the error set. Where the file system has no second names (FAT), 1.
    virtual int nameCountOf(const std::string&) { return 1; }
    // Whether this user may remove or rename the name `path`, as far as that can be told
    // without trying: not (EPERM) where a sticky folder keeps another user's file there.
    // Where nothing tells, true.
    virtual bool mayRemove(const std::string&) { return true; }
    // Whether a replacing rename can give a file the name `path`; where it cannot (FAT in
    // a disk image), the old file makes way by a rename before the new one takes its name.
    virtual bool replacesInOneStep(const std::string&) { return true; }

    // ---- What is held back.
    // A platform that holds the run's changes back (a disk image's metadata) puts them
    // where they belong; the install stage calls this right before it tells its success.
    // 0 when they are there (or nothing was held); -1 when nothing of them is, with the
    // error set. The words for what it found are the platform runner's (a disk image's
    // report). A second call commits nothing.
    virtual int commitHeldChanges() { return 0; }

    // ---- Paths.
    // A path as this system's file calls take it: where they drop trailing dots and spaces
    // (Windows), without them; elsewhere unchanged. Names derived from a path (the
    // backup's, the target's) are formed from this.
    virtual std::string systemNameOf(const std::string& path) const { return path; }
    // A path from the command line as the run holds and shows it: where the file system
    // ignores case, folded to upper case; elsewhere as typed, since folding would name
    // another file.
    virtual std::string commandLinePath(const std::string& argument) const { return argument; }
    // The longest path, in bytes, that this system's file calls take.
    virtual std::size_t longestPath() const = 0;

    // ---- The error of the last failed call.
    // Its number (errno's numbers on every system), 0 until a call fails.
    virtual int lastError() const = 0;
    // Its message and a line feed; 0 gives "Error 0".
    std::string errorText() const { return errorTextFor(lastError()); }
};


// Error numbers of a hard link that the file system refuses (FAT and the like); a folder
// there takes two renames in its place.
bool hardLinksRefused(int errorNumber);

// Error numbers of a copyRange() that the system cannot make between two files (across file
// systems, a file system or kernel without it, a disk image's files).
bool copiesByReadAndWrite(int errorNumber);

}  // namespace kedro

// The host files' promises on the POSIX side, in a temporary folder; and what only this side
// can show: every call goes through SystemCalls, and what a refused open had open is closed.
#include "platform/linux/linux_host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>

#include "platform/host_files_contract.h"
#include "support/process.h"
#include "support/loop_points.h"

namespace kedro::testing {
namespace {

// QEMU's lock on byte `100 + permission`: shared, on its own open file description.
void lockByteAsQemu(int fd, off_t byte) {
    // The braces zero every field, and Linux needs that here: F_OFD_SETLK fails with EINVAL unless
    // l_pid is 0.
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    // A lock of this kind belongs to the open file description, so it conflicts with locks taken
    // through another open() even in this same process, and the test can play QEMU without
    // starting a second program. F_OFD_SETLK does not wait: a conflict fails at once. The
    // assertion returns from this helper only, so a caller carries on after a failure.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
}

// Reports failure through its result, so each caller chooses its own assertion. A short write
// counts as failure, and an existing file is emptied first.
bool writeBytes(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // The close stands first in the condition so that it runs even after a short write; the other
    // way round, && would skip it and leave the descriptor open.
    return ::close(fd) == 0 && written;
}

// One temporary folder with the host files under test beside it. The contract's tests speak in
// bare names, and path() places each of them in that folder, so two places never meet in the same
// file.
class LinuxHostPlace final : public HostFilesPlace {
public:
    HostFiles& files() override { return files_; }
    std::string path(const std::string& name) const override { return folder_ / name; }
    void put(const std::string& name, const std::string& bytes) override {
        ASSERT_TRUE(writeBytes(path(name), bytes)) << name;
    }
    // No value means that nothing is there, while an empty string means an empty file; the two
    // must stay distinguishable.
    std::optional<std::string> bytesOf(const std::string& name) override {
        if (!fileExists(path(name))) return std::nullopt;
        return readWholeFile(path(name));
    }
    void makeFolder(const std::string& name) override { ASSERT_EQ(::mkdir(path(name).c_str(), 0755), 0); }
    void makeHardLink(const std::string& existing, const std::string& name) override {
        ASSERT_EQ(::link(path(existing).c_str(), path(name).c_str()), 0);
    }
    void makeReadOnly(const std::string& name) override { ASSERT_EQ(::chmod(path(name).c_str(), 0444), 0); }
    // The target is stored as it was given, without going through path(). A relative target is
    // therefore resolved by the system from the folder the link is in.
    void makeSymbolicLink(const std::string& name, const std::string& target) override {
        ASSERT_EQ(::symlink(target.c_str(), path(name).c_str()), 0);
    }
    void makeFifo(const std::string& name) override { ASSERT_EQ(::mkfifo(path(name).c_str(), 0600), 0); }
    // QEMU running the image read-write: shared locks on its read and write bytes.
    std::shared_ptr<void> writtenByAnEmulator(const std::string& name) override {
        // A shared lock needs a descriptor open for reading, which O_RDWR includes. The check
        // below is an EXPECT because ASSERT cannot be used in a function that returns a value.
        const int fd = ::open(path(name).c_str(), O_RDWR | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        lockByteAsQemu(fd, 100);
        lockByteAsQemu(fd, 101);
        // A shared_ptr runs its deleter even when the pointer it holds is null, so this one is
        // purely a guard. The locks last until the last copy is dropped and the close releases
        // them; a caller that discards the result ends the emulator at once.
        return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
    }

private:
    // Declared before files_, so it is destroyed after it: the folder is still there while the
    // host files are being taken down.
    TempFolder folder_;
    LinuxHostFiles files_;
};

HostFilesCase linuxCase() {
    HostFilesCase linux_;
    linux_.name = "Linux";
    // Every call builds a fresh place with a folder of its own, so nothing is carried over from
    // one use to the next.
    linux_.make = [] { return std::make_unique<LinuxHostPlace>(); };
    linux_.symbolicLinks = true;
    linux_.fifos = true;
    // Root may write to a file of mode 0444, so a refusal can be expected only when the tests run
    // as another user.
    linux_.readOnlyRefused = ::geteuid() != 0;
    return linux_;
}

INSTANTIATE_TEST_SUITE_P(Linux, HostFilesContract, ::testing::Values(linuxCase()), hostCaseName);

// The real calls, but the one named fails with `error`; and which descriptors are open.
class OneFailingCall final : public SystemCalls {
public:
    // `name` is compared with the method names below. An `error` of 0 is meaningful only for
    // pwrite, where it asks for a write that takes no bytes instead of one that fails.
    OneFailingCall(std::string name, int error) : name_(std::move(name)), error_(error) {}
    const std::set<int>& open() const { return open_; }

    // Only descriptors that were really opened are recorded; a refused or failed open leaves the
    // set as it was.
    int open(const char* path, int flags, mode_t mode) override {
        if (fails("open")) return -1;
        const int fd = SystemCalls::open(path, flags, mode);
        if (fd >= 0) open_.insert(fd);
        return fd;
    }
    // Together with open() this keeps the set equal to what the code under test still holds. A
    // descriptor closed by any route other than this object would stay in the set and show up as
    // left open.
    int close(int fd) override {
        open_.erase(fd);
        return SystemCalls::close(fd);
    }
    int fstat(int fd, struct stat* info) override { return fails("fstat") ? -1 : SystemCalls::fstat(fd, info); }
    int fsync(int fd) override { return fails("fsync") ? -1 : SystemCalls::fsync(fd); }
    ssize_t pread(int fd, void* data, size_t size, off_t at) override {
        return fails("pread") ? -1 : SystemCalls::pread(fd, data, size, at);
    }
    ssize_t pwrite(int fd, const void* data, size_t size, off_t at) override {
        // This has to come before fails(), which would match the name and return -1 with errno 0,
        // an error without a reason.
        if (name_ == "pwrite" && error_ == 0) return 0;  // a write that takes nothing
        return fails("pwrite") ? -1 : SystemCalls::pwrite(fd, data, size, at);
    }
    int lockWholeFile(int fd, short type) override { return fails("lockWholeFile") ? -1 : SystemCalls::lockWholeFile(fd, type); }
    int lockBytes(int fd, short type, off_t start, off_t length) override {
        return fails("lockBytes") ? -1 : SystemCalls::lockBytes(fd, type, start, length);
    }
    int lockInTheWay(int fd, struct flock* lock) override { return fails("lockInTheWay") ? -1 : SystemCalls::lockInTheWay(fd, lock); }
    int shorten(int fd, off_t length) override { return fails("shorten") ? -1 : SystemCalls::shorten(fd, length); }
    int renameNoReplace(const char* from, const char* to) override {
        return fails("renameNoReplace") ? -1 : SystemCalls::renameNoReplace(from, to);
    }
    int unlink(const char* path) override { return fails("unlink") ? -1 : SystemCalls::unlink(path); }
    int lstat(const char* path, struct stat* info) override { return fails("lstat") ? -1 : SystemCalls::lstat(path, info); }
    int access(const char* path, int mode) override { return fails("access") ? -1 : SystemCalls::access(path, mode); }
    char* realpath(const char* path, char* resolved) override {
        return fails("realpath") ? nullptr : SystemCalls::realpath(path, resolved);
    }

private:
    // Matches every call of that name, not just the first, so a retry meets the same failure.
    // errno is set only on a match, immediately before the caller returns its -1 or null.
    bool fails(const char* name) {
        if (name_ != name) return false;
        errno = error_;
        return true;
    }
    std::string name_;
    int error_;
    std::set<int> open_;
};

struct Failure {
    const char* call;
    int error;
    // The host files' call that meets it, on an image of 4096 bytes at `image`.
    std::function<int(HostFiles&, const std::string& image)> make;
    // The errno value expected back from `make`. It can differ from `error`: EAGAIN from
    // lockWholeFile, for instance, is to come back as EBUSY.
    int gives;
};

// The opened file lives only as long as this call, so the caller learns whether the opening
// succeeded and keeps nothing open.
int openImage(HostFiles& files, const std::string& image, ImageOpening how) {
    std::unique_ptr<HostFile> file;
    return files.openImage(image, how, file);
}

// An exchange opened on the real calls, then `use` on it.
std::function<int(HostFiles&, const std::string&)> onTheImage(std::function<int(HostFile&)> use) {
    // `use` is captured by value because the returned function outlives the call that made it.
    return [use](HostFiles& files, const std::string& image) {
        std::unique_ptr<HostFile> file;
        const int opened = files.openImage(image, ImageOpening::Exchange, file);
        // A failed opening comes back negated so that it cannot pass for the result of `use`: an
        // EIO met while opening gives -EIO, which does not equal the EIO a table row expects.
        return opened != 0 ? -opened : use(*file);
    };
}

TEST(LinuxHostFiles, EachSystemCallsFailureIsTheResultAndWhatWasOpenedIsClosed) {
    const auto exchange = [](HostFiles& files, const std::string& image) {
        return openImage(files, image, ImageOpening::Exchange);
    };
    const auto inspection = [](HostFiles& files, const std::string& image) {
        return openImage(files, image, ImageOpening::Inspection);
    };
    const auto journal = [](HostFiles& files, const std::string& image) {
        std::unique_ptr<HostFile> file;
        return files.openExisting(image, file);
    };
    char buffer[16] = {};
    // Each row names the call that fails, its errno, the operation that runs into it and the
    // expected result. The rows for reading, writing, flushing and cutting go through onTheImage,
    // since their opening must succeed before the failing call is reached.
    const Failure failures[] = {
        {"open", EWOULDBLOCK, exchange, EBUSY},  // a lease another program holds
        {"open", EACCES, exchange, EACCES},
        {"fstat", EIO, inspection, EIO},
        {"fstat", EIO, journal, EIO},
        {"lockWholeFile", EAGAIN, exchange, EBUSY},
        {"lockWholeFile", EACCES, exchange, EBUSY},
        {"lockWholeFile", ENOLCK, exchange, ENOLCK},  // a file system without the locks
        {"lockBytes", EAGAIN, inspection, EBUSY},
        {"lockInTheWay", EINVAL, inspection, EINVAL},
        {"pread", EIO, onTheImage([&](HostFile& f) { std::size_t got = 0; return f.readAt(0, buffer, 16, got); }), EIO},
        {"pwrite", ENOSPC, onTheImage([&](HostFile& f) { return f.writeAt(4096, buffer, 16); }), ENOSPC},
        {"pwrite", 0, onTheImage([&](HostFile& f) { return f.writeAt(4096, buffer, 16); }), ENOSPC},
        {"fsync", EIO, onTheImage([](HostFile& f) { return f.flush(); }), EIO},
        {"shorten", EPERM, onTheImage([](HostFile& f) { return f.cutTo(0); }), EPERM},
        {"fsync", EIO, [](HostFiles& files, const std::string& image) { return files.flushFolderOf(image); }, EIO},
        {"renameNoReplace", EINVAL, [](HostFiles& files, const std::string& image) { return files.rename(image, image + ".2"); },
         EINVAL},
        {"unlink", EROFS, [](HostFiles& files, const std::string& image) { return files.remove(image); }, EROFS},
        {"lstat", EACCES, [](HostFiles& files, const std::string& image) { HostEntry e; return files.entryAt(image, e); },
         EACCES},
        {"access", EROFS, [](HostFiles& files, const std::string& image) { return files.mayWrite(image); }, EROFS},
        {"realpath", ENAMETOOLONG,
         [](HostFiles& files, const std::string& image) { std::string r; return files.resolve(image, r); }, ENAMETOOLONG},
    };
    for (const Failure& failure : failures) {
        countPoint("linux_host_files/faults");
        TempFolder folder;
        const std::string image = folder / "DISK.IMG";
        const std::string bytes(4096, 'i');
        ASSERT_TRUE(writeBytes(image, bytes));
        OneFailingCall calls(failure.call, failure.error);
        {
            // The inner scope ends the host files before the descriptors are counted, and while
            // `calls`, which they use, still exists.
            LinuxHostFiles files(calls);
            EXPECT_EQ(failure.make(files, image), failure.gives) << failure.call << " " << failure.error;
        }
        EXPECT_TRUE(calls.open().empty()) << failure.call << " " << failure.error;
        // Holds for the changing operations as well. The write of 16 bytes at 4096 would have
        // grown the file to 4112, and cutTo(0) would have emptied it.
        EXPECT_EQ(readWholeFile(image), bytes) << failure.call << " " << failure.error;
    }
}

TEST(LinuxHostFiles, AnInspectionSharesTheImageWithAnEmulatorThatOnlyReads) {
    TempFolder folder;
    const std::string image = folder / "DISK.IMG";
    ASSERT_TRUE(writeBytes(image, std::string(4096, 'r')));
    // QEMU with a read-only drive: it reads (100) and lets no other write (200 + 1).
    const int reader = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Shared locks need only read access, so the O_RDONLY descriptor is enough.
    lockByteAsQemu(reader, 100);
    lockByteAsQemu(reader, 201);
    LinuxHostFiles files;
    EXPECT_EQ(openImage(files, image, ImageOpening::Inspection), 0);
    // The same locks that an inspection tolerates keep an exchange out. Once the reader is closed
    // its locks are gone, and the exchange below succeeds with nothing else changed.
    EXPECT_EQ(openImage(files, image, ImageOpening::Exchange), EBUSY);
    ::close(reader);
    EXPECT_EQ(openImage(files, image, ImageOpening::Exchange), 0);
}

TEST(LinuxHostFiles, ANewFileIsForThisUserAlone) {
    TempFolder folder;
    LinuxHostFiles files;
    std::unique_ptr<HostFile> file;
    // With no mask, the mode on disk is exactly the one createNew asked for. Under a mask of 077
    // even a request for 0666 would end as 0600 and the test would prove nothing. The old mask is
    // put back before the first assertion, since a failed one returns early and would leave the
    // whole process without a mask.
    const mode_t mask = ::umask(0);
    const int created = files.createNew(folder / "JOURNAL", file);
    ::umask(mask);
    ASSERT_EQ(created, 0);
    struct stat info {};
    ASSERT_EQ(::stat((folder / "JOURNAL").c_str(), &info), 0);
    // 07777 drops the file type but keeps the set-user, set-group and sticky bits, so those must
    // be clear too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace kedro::testing

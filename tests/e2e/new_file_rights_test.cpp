// The new server file is the owner's alone until it is complete, and then gets the old
// one's owner, attributes, ACLs and mode, set-id bits included.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/linux_console.h"
#include "platform/linux/linux_platform.h"
#include "support/exchange_fixture.h"
#include "support/process.h"
#include "support/scripted_system_calls.h"

namespace kedro::testing {
namespace {

const passwd* otherUser() { return ::getpwnam("nobody"); }

// Whether `user` can open `path` for reading, tried in a child that becomes that user.
bool canOpenAs(const passwd& user, const std::string& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) ::_exit(2);
        const int fd = ::open(path.c_str(), O_RDONLY);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder that every user may pass through, with a pair that another user may read.
struct OpenFolder {
    TempFolder folder;
    LoaderSample loader;
    ServerSample server;
    std::string loaderPath = folder / "LOADER.EXE", serverPath = folder / "SERVER.EXE";
    std::string targetPath = folder / "SERVER$$.SWP";
    OpenFolder() {
        server.tailLength = 300000;  // many writes into the new file
        ::chmod(folder.path.c_str(), 0755);
        samples::writeFile(loaderPath, samples::makeLoader(loader));
        samples::writeFile(serverPath, samples::makeServer(server));
        ::chmod(serverPath.c_str(), 0644);
    }
    std::string newServer() const {
        const Bytes bytes = expectedTarget(loader, server);
        return std::string(bytes.begin(), bytes.end());
    }
};

// The exchange of the folder's pair, run as `user`.
ProcessResult exchangeAs(const passwd& user, const OpenFolder& f) {
    ProcessOptions options;
    options.user = static_cast<int>(user.pw_uid);
    options.group = static_cast<int>(user.pw_gid);
    return runProcess(KEDRO_BINARY, {"LOADER.EXE", "SERVER.EXE"}, f.folder.path, "", options);
}

TEST(NewFileRights, NoOtherUserCanOpenTheNewFileWhileItIsWritten) {
    if (::geteuid() != 0) GTEST_SKIP() << "trying as another user needs root";
    const passwd* other = otherUser();
    if (other == nullptr) GTEST_SKIP() << "no user nobody here";
    for (const mode_t umask : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE("umask " + std::to_string(umask));
        OpenFolder f;
        ASSERT_TRUE(canOpenAs(*other, f.serverPath)) << "the other user reads the old file";
        const mode_t before = ::umask(umask);
        int writes = 0, opened = 0;
        ScriptedSystemCalls calls;
        calls.watch([&](const SystemCall& call) {
            if (call.name != "pwrite" || call.file != f.targetPath) return;
            ++writes;
            if (canOpenAs(*other, f.targetPath)) ++opened;
        });
        LinuxPlatform platform(calls);
        LinuxConsole console(calls);
        const int status = runExchange(platform, console, {f.loaderPath, f.serverPath});
        ::umask(before);
        EXPECT_EQ(status, 0) << calls.output();
        EXPECT_GT(writes, 0);
        EXPECT_EQ(opened, 0) << "the new file was open to another user while it was written";
        EXPECT_TRUE(canOpenAs(*other, f.serverPath)) << "the new file, complete, may be read as the old one";
        struct stat info {};
        ASSERT_EQ(::stat(f.serverPath.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0644u);
    }
}

TEST(NewFileRights, SetIdBitsStayWhenTheOwnerIsNotRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    const passwd* other = otherUser();
    if (other == nullptr) GTEST_SKIP() << "no user nobody here";
    OpenFolder f;
    for (const std::string& path : {f.folder.path, f.loaderPath, f.serverPath}) {
        ASSERT_EQ(::chown(path.c_str(), other->pw_uid, other->pw_gid), 0);
    }
    ASSERT_EQ(::chmod(f.serverPath.c_str(), 06755), 0);
    const ProcessResult result = exchangeAs(*other, f);
    if (result.status == 125 || result.status == 127) GTEST_SKIP() << "user nobody cannot reach the binary here";
    EXPECT_EQ(result.status, 0) << result.output;
    struct stat info {};
    ASSERT_EQ(::stat(f.serverPath.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, other->pw_uid);
    EXPECT_EQ(info.st_mode & 07777, 06755u) << "the set-id bits are set after the last write";
    EXPECT_EQ(readWholeFile(f.serverPath), f.newServer());
}

std::string attribute(const std::string& path, const char* name) {
    char value[512];
    const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none)") : std::string(value, static_cast<std::size_t>(n));
}

TEST(NewFileRights, AnAclEntryAndAUserAttributeAreKept) {
    OpenFolder f;
    if (::setxattr(f.serverPath.c_str(), "user.origin", "vault 7", 7, 0) != 0) {
        GTEST_SKIP() << "no user attributes on this file system";
    }
    const ProcessResult acl = runProcess("/usr/bin/setfacl", {"-m", "u:nobody:r", f.serverPath}, f.folder.path);
    if (acl.status != 0) GTEST_SKIP() << "no ACLs here";
    const std::string aclBefore = attribute(f.serverPath, "system.posix_acl_access");
    ASSERT_NE(aclBefore, "(none)");

    const ProcessResult result = runProcess(KEDRO_BINARY, {"LOADER.EXE", "SERVER.EXE"}, f.folder.path);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readWholeFile(f.serverPath), f.newServer());
    EXPECT_EQ(attribute(f.serverPath, "user.origin"), "vault 7");
    EXPECT_EQ(attribute(f.serverPath, "system.posix_acl_access"), aclBefore);
    const passwd* other = otherUser();
    if (::geteuid() == 0 && other != nullptr) {
        ::chmod(f.serverPath.c_str(), 0640);  // only the ACL entry lets the other user read
        EXPECT_TRUE(canOpenAs(*other, f.serverPath));
    }
}

// fs.protected_hardlinks refuses a second name of a file this user does not own: the backup
// is then a copy, and the server file is replaced in one step.
TEST(NewFileRights, AServerFileOfAnotherOwnerIsBackedUpAsACopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
    const passwd* other = otherUser();
    if (other == nullptr) GTEST_SKIP() << "no user nobody here";
    if (readWholeFile("/proc/sys/fs/protected_hardlinks") != "1\n") GTEST_SKIP() << "hard links are not protected here";
    OpenFolder f;
    for (const std::string& path : {f.folder.path, f.loaderPath}) {
        ASSERT_EQ(::chown(path.c_str(), other->pw_uid, other->pw_gid), 0);
    }
    const ProcessResult result = exchangeAs(*other, f);
    if (result.status == 125 || result.status == 127) GTEST_SKIP() << "user nobody cannot reach the binary here";
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(readWholeFile(f.serverPath), f.newServer());
    const Bytes old = samples::makeServer(f.server);
    EXPECT_EQ(readWholeFile(f.folder / "SERVER.OLD"), std::string(old.begin(), old.end()));
    struct stat server {}, backup {};
    ASSERT_EQ(::stat(f.serverPath.c_str(), &server), 0);
    ASSERT_EQ(::stat((f.folder / "SERVER.OLD").c_str(), &backup), 0);
    EXPECT_NE(server.st_ino, backup.st_ino);
    EXPECT_EQ(backup.st_nlink, 1u) << "the backup is a copy, not a second name";
    EXPECT_FALSE(fileExists(f.folder / "SERVER$$.BAK"));
    EXPECT_FALSE(fileExists(f.targetPath));
}

}  // namespace
}  // namespace kedro::testing

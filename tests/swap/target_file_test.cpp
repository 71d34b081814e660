/*
 * Checks how the new server file is laid out, named and created, and what a run tells and leaves
 * behind when a step fails. Most tests set up an Exchange over an in-memory platform, change a
 * size or add a fault, disk limit or extra file, then run it and compare exit status, whole output
 * and files. Where the input files or their links matter before the run, place() comes first and
 * runExchange is called directly. Two tests skip the full run and call takeOverPositions and
 * targetPathFor themselves.
 */
#include "swap/target_file.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/paths.h"
#include "support/exchange_fixture.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// What a run has shown once copying starts. Creation failures below are expected without
// kInstalling, so that text comes only after the target exists.
const std::string kUpToCopy = kBanner + pathsShown() + kInstalling;

// One pair of inputs. The target is the whole loader followed by the server's tail, so the tail
// moves by loaderLength minus osImageOffset, which may be negative.
struct LayoutCase {
    const char* name;
    std::size_t loaderLength;
    std::uint32_t osImageOffset;
    std::size_t tailLength;
    // Zero means there is no such position, and it must stay zero instead of being moved with the
    // others.
    std::optional<std::uint32_t> relocOffset2;
};

class TargetLayout : public ::testing::TestWithParam<LayoutCase> {};

// The size is checked on its own as well: the server's bytes before osImageOffset must add nothing
// to the result.
TEST_P(TargetLayout, IsTheLoaderThenTheMovedTail) {
    const LayoutCase& c = GetParam();
    Exchange exchange;
    exchange.loader.length = c.loaderLength;
    exchange.server.osImageOffset = c.osImageOffset;
    exchange.server.tailLength = c.tailLength;
    exchange.server.relocOffset2 = c.relocOffset2;
    ASSERT_EQ(exchange.run(), 0) << exchange.output();
    const Bytes expected = expectedTarget(exchange.loader, exchange.server);
    EXPECT_EQ(exchange.platform.file(kServer), expected);
    EXPECT_EQ(exchange.platform.file(kServer).size(), c.loaderLength + c.tailLength);
}

// The tail moves by 0, by 12000 - 5000 = 7000, and by 4500 - 9000 = -4500 in the first three
// cases. RelocOffset2None has a shift of 2000, so a zero wrongly moved would show. In WholeBlocks
// both lengths are multiples of 4096, leaving no partial piece at the end of either copy.
INSTANTIATE_TEST_SUITE_P(
    Shifts, TargetLayout,
    ::testing::Values(LayoutCase{"ShiftZero", 5000, 5000, 9000, std::nullopt},
                      LayoutCase{"ShiftPositive", 12000, 5000, 9000, std::nullopt},
                      LayoutCase{"ShiftNegative", 4500, 9000, 9000, std::nullopt},
                      LayoutCase{"RelocOffset2None", 7000, 5000, 9000, 0u},
                      LayoutCase{"WholeBlocks", 8192, 5000, 12288, std::nullopt}),
    [](const auto& tested) { return std::string(tested.param.name); });

TEST(TargetRecord, MovesOnlyPositionsAndKeepsTheLoadersOwnBytes) {
    InfoRecord loader;
    // Each byte holds its own index, so a stray write into the loader's part of the record shows
    // up in the comparisons at the end.
    for (std::size_t i = 0; i < loader.bytes.size(); ++i) loader.bytes[i] = static_cast<std::uint8_t>(i);
    const InfoRecord original = loader;
    InfoRecord server;
    server.setField(InfoRecord::kRelocOffset1, 0x10);
    server.setField(InfoRecord::kPlainValue1, 0xAAAA);
    server.setField(InfoRecord::kRelocOffset2, 0);
    server.setField(InfoRecord::kPlainValue2, 0xBBBB);
    // Moved by 0x20 this gives 0x100000010, of which the low 32 bits, 0x10, remain.
    server.setField(InfoRecord::kLinkChainHead, 0xFFFFFFF0u);
    takeOverPositions(loader, server, 0x20, 0x1234);
    EXPECT_EQ(loader.osImageOffset(), 0x1234u);
    EXPECT_EQ(loader.relocOffset1(), 0x30u);
    EXPECT_EQ(loader.plainValue1(), 0xAAAAu);
    EXPECT_EQ(loader.relocOffset2(), 0u);
    EXPECT_EQ(loader.plainValue2(), 0xBBBBu);
    EXPECT_EQ(loader.linkChainHead(), 0x10u) << "additions wrap at 32 bits";
    // The three comparisons leave out bytes 20 to 39 and 44 to 47. Those 24 bytes are just the
    // room of the six 32-bit values checked above; everything else must still be the loader's.
    EXPECT_TRUE(std::equal(loader.bytes.begin(), loader.bytes.begin() + 20, original.bytes.begin()));
    EXPECT_TRUE(std::equal(loader.bytes.begin() + 40, loader.bytes.begin() + 44, original.bytes.begin() + 40));
    EXPECT_TRUE(std::equal(loader.bytes.begin() + 48, loader.bytes.end(), original.bytes.begin() + 48));
}

// The folder part is kept as typed, up to the last backslash, slash or drive colon. No backslash
// may be added after "C:", since that would name the drive's root instead of its current folder.
TEST(TargetPath, LiesBesideTheServerFile) {
    const MemoryPlatform platform;
    EXPECT_EQ(targetPathFor(platform, "C:\\SYS\\SERVER.EXE"), "C:\\SYS\\SERVER$$.SWP");
    EXPECT_EQ(targetPathFor(platform, "SERVER.EXE"), "SERVER$$.SWP");
    EXPECT_EQ(targetPathFor(platform, "C:SERVER.EXE"), "C:SERVER$$.SWP");
    EXPECT_EQ(targetPathFor(platform, "/srv/nw/server.exe"), "/srv/nw/SERVER$$.SWP");
}

TEST(TargetCopy, AFullDiskEndsEitherCopyWithOutOfDiskSpace) {
    Exchange loaderCopy;
    // The inputs take 6000 and 14000 bytes, so 3000 are free and the 6000-byte loader cannot fit.
    loaderCopy.platform.setDiskCapacity(6000 + 14000 + 3000);
    EXPECT_EQ(loaderCopy.run(), 1);
    EXPECT_EQ(loaderCopy.output(), kUpToCopy + "\a\n\n  Error copying Loader file " + kLoader + " to target file " +
                                       kTarget + " : Out of disk space\n");
    EXPECT_EQ(loaderCopy.platform.file(kServer), loaderCopy.serverBytes);
    EXPECT_TRUE(loaderCopy.platform.hasFile(kTarget)) << "the partial target stays";

    Exchange serverCopy;
    // With 8000 bytes free the loader's 6000 fit and 2000 remain, so the disk fills during the
    // server's tail.
    serverCopy.platform.setDiskCapacity(6000 + 14000 + 8000);
    EXPECT_EQ(serverCopy.run(), 1);
    EXPECT_EQ(serverCopy.output(), kUpToCopy + "\a\n\n  Error copying Server file to target file " + kTarget +
                                       " : Out of disk space\n");
    EXPECT_EQ(serverCopy.platform.file(kServer), serverCopy.serverBytes);
    // No backup yet: the server file keeps its name until the target has been written in full.
    EXPECT_FALSE(serverCopy.platform.hasFile(kBackup));
    EXPECT_EQ(serverCopy.platform.openHandleCount(), 0u);
}

TEST(TargetCopy, AFailedReadEndsInTheErrorTextNeverInOutOfDiskSpace) {
    Exchange loaderRead;
    // The place of the fault is looked up in a clean run, so it holds only while this run does the
    // same work up to there. kInstalling picks a read of the copying stage, not one of the earlier
    // checks.
    loaderRead.platform.injectFault(operationInCleanRun({"read", kLoader, -1, kInstalling}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(loaderRead.run(), 1);
    EXPECT_EQ(loaderRead.output(), kUpToCopy + "\a\n\n  Error copying Loader file " + kLoader + " to target file " +
                                       kTarget + " : Input/output error\n\n");

    Exchange serverRead;
    serverRead.platform.injectFault(operationInCleanRun({"read", kServer, -1, kInstalling}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(serverRead.run(), 1);
    EXPECT_EQ(serverRead.output(),
              kUpToCopy + "\a\n\n  Error copying Server file to target file " + kTarget + " : Input/output error\n\n");
    EXPECT_EQ(serverRead.platform.file(kServer), serverRead.serverBytes);
}

// The loader's record, with its new positions, goes out with the loader's first bytes: a
// short write there is the loader copy's full disk, and no second write ever goes back to it.
TEST(TargetRecordWrite, TheRecordGoesOutWithTheLoadersFirstBytes) {
    Exchange clean;
    ASSERT_EQ(clean.run(), 0);
    const MemoryPlatform& platform = clean.platform;
    // Counts target writes by where they start. Going back to patch the record after the copy
    // would start a second write in this range and make the count 2.
    std::size_t writesAtTheStart = 0;
    for (std::size_t i = 0; i < platform.operationCount(); ++i) {
        if (platform.operations()[i] == "write" && platform.operationFiles()[i] == systemPath(kTarget) &&
            platform.operationPositions()[i] <= static_cast<std::int64_t>(LoaderSample{}.herePosition + 4)) {
            ++writesAtTheStart;
        }
    }
    EXPECT_EQ(writesAtTheStart, 1u);

    Exchange exchange;
    // A write that takes fewer bytes than it was given, with no error of its own, is told as a
    // full disk.
    exchange.platform.injectFault(operationInCleanRun({"write", kTarget, 0}), MemoryPlatform::Fault::Short);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kUpToCopy + "\a\n\n  Error copying Loader file " + kLoader + " to target file " +
                                     kTarget + " : Out of disk space\n");
}

TEST(TargetCreation, ALeftoverTargetIsRemovedNeverEmptied) {
    Exchange exchange;
    // Longer than loader and server together (20000 bytes), so old bytes surviving past the new
    // end would break the comparison.
    exchange.platform.putFile(kTarget, Bytes(50000, 0xEE));
    EXPECT_EQ(exchange.run(), 0);
    EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
    EXPECT_FALSE(exchange.platform.hasFile(kTarget));
}

TEST(TargetCreation, ATargetNameThatIsASecondNameOfAFileElsewhereIsRefusedAndStays) {
    Exchange exchange;
    exchange.place();
    exchange.platform.putFile("D:\\ELSEWHERE", Bytes(50000, 0xEE));
    // Both names now lead to one file, and writing through kTarget would change D:\ELSEWHERE too.
    // That sets this case apart from the plain leftover above, which is simply replaced.
    exchange.platform.linkFile("D:\\ELSEWHERE", kTarget);
    EXPECT_EQ(runExchange(exchange.platform, {}), 1);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + "\a\n  ERROR: " + kTarget +
                                     " is in the way of kedro's lock; move it away first.\n\n");
    EXPECT_EQ(exchange.platform.file("D:\\ELSEWHERE"), Bytes(50000, 0xEE));
    EXPECT_EQ(exchange.platform.file(kTarget), Bytes(50000, 0xEE));
    EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
    EXPECT_FALSE(exchange.platform.hasFile(kBackup));
}

TEST(TargetCreation, ALeftoverThatCannotBeRemovedIsReportedAsTheCreation) {
    Exchange exchange;
    exchange.platform.putFile(kTarget, Bytes(10, 0xEE));
    // The refused removal has no message of its own; its error text appears in the line for a
    // failed creation.
    exchange.platform.protect(kTarget);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + "\a\n  Error creating target file " + kTarget +
                                     " : Permission denied\n\n\n");
    EXPECT_EQ(exchange.platform.file(kTarget), Bytes(10, 0xEE));
}

TEST(TargetCreation, ABackupNameThatIsTheLoaderIsRefusedBeforeAnythingChanges) {
    Exchange exchange;
    exchange.place();
    exchange.platform.putFile(kBackup, exchange.loaderBytes);
    // The loader is given under the very name the server's backup would take, so making the backup
    // would destroy an input.
    EXPECT_EQ(runExchange(exchange.platform, {kBackup, kServer}), 1);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown(kServer, kBackup) + "\a\n  ERROR: Backup file " + kBackup +
                                     " would overwrite input file " + kBackup + "!\n\n");
    EXPECT_EQ(exchange.platform.file(kBackup), exchange.loaderBytes);
    EXPECT_FALSE(exchange.platform.hasFile(kTarget));
}

// Unlike a backup name held by the loader, this one already keeps the server's old bytes. After
// the run the two names part: kServer has the new file, kBackup the old one.
TEST(TargetCreation, ABackupThatIsASecondNameOfTheServerFileIsNoObstacle) {
    // What a run stopped between its two naming steps leaves: it goes on to the end.
    Exchange exchange;
    // The server file has to exist before a second name can be given to it.
    exchange.place();
    exchange.platform.linkFile(kServer, kBackup);
    EXPECT_EQ(runExchange(exchange.platform, {}), 0);
    EXPECT_EQ(exchange.platform.file(kServer), expectedTarget(exchange.loader, exchange.server));
    EXPECT_EQ(exchange.platform.file(kBackup), exchange.serverBytes);
}

TEST(TargetCreation, AFailedCreateIsReportedAndNothingIsWritten) {
    Exchange exchange;
    exchange.platform.injectFault(operationInCleanRun({"create"}), MemoryPlatform::Fault::Fail);
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + "\a\n  Error creating target file " + kTarget +
                                     " : Input/output error\n\n\n");
    EXPECT_EQ(exchange.platform.openHandleCount(), 0u);
}

TEST(TargetCreation, AnInputThatIsTheTargetIsRefusedBeforeAnythingChanges) {
    // The server file itself bears the target's name: a name of the program's own.
    Exchange server;
    server.place();
    server.platform.putFile(kTarget, server.serverBytes);
    EXPECT_EQ(runExchange(server.platform, {kLoader, kTarget}), 1);
    EXPECT_EQ(server.output(), kBanner + "\a\n  ERROR: " + kTarget + " is a name kedro uses for its own work; rename the file first.\n\n");
    EXPECT_EQ(server.platform.file(kTarget), server.serverBytes);

    // The loader is a hard link to the target's name: the file is the program's own.
    Exchange loader;
    loader.place();
    // Here the target's other name is an input, so the answer is the one about names of the
    // program's own, given before the paths are shown, and not the one about the lock.
    loader.platform.linkFile(kLoader, kTarget);
    EXPECT_EQ(runExchange(loader.platform, {}), 1);
    EXPECT_EQ(loader.output(), kBanner + "\a\n  ERROR: " + kLoader + " is a name kedro uses for its own work; rename the file first.\n\n");
    EXPECT_EQ(loader.platform.file(kLoader), loader.loaderBytes);
    EXPECT_EQ(loader.platform.openHandleCount(), 0u);
}

}  // namespace
}  // namespace kedro::testing

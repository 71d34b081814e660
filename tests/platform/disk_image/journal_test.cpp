// The journal beside a disk image, judged by what the image holds when a run finds it: an
// exchange that had finished is left standing, one that wrote nothing is forgotten, one
// killed half way is put back, and an image that another program wrote since is never put
// back. A file at the journal's name that is not a whole journal of ours is never removed
// unless the image shows that nothing was written.
#include <gtest/gtest.h>

#include "cli/image_words.h"
#include "platform/disk_image/disk_changes.h"
#include "platform/disk_image/image_commit.h"
#include "platform/disk_image/journal_file.h"
#include "platform/disk_image/journal_format.h"
#include "platform/disk_image/journal_recovery.h"
#include "support/memory_block_device.h"
#include "support/memory_host_files.h"
#include "support/loop_points.h"

namespace kedro::testing {
namespace {

constexpr std::size_t kSector = 512;
constexpr std::size_t kSectors = 64;
const std::string kImage = "/images/disk.img";
const std::string kJournal = "/images/disk.img-journal";

std::string sectorOf(char fill) { return std::string(kSector, fill); }

// What a recovery or a commit told, as the user reads it.
struct Told {
    bool ready = true;  // done, or the run may go on
    std::string text;
};

Told recovered(const RecoveryPlace& place) {
    Recovery recovery;
    const int error = recoverImage(place, recovery);
    return {error == 0, wordsOf(recovery.report)};
}

Told committed(const CommitTarget& target, const HeldTables& tables, const ReadBack& readBack) {
    ImageReport report;
    const int error = commitToImage(target, tables, readBack, report);
    return {error == 0, wordsOf(report)};
}

// A disk whose every sector holds its own pattern, so that a sector put in the wrong place shows.
std::string patternedDisk() {
    std::string bytes;
    for (std::size_t n = 0; n < kSectors; ++n) bytes += sectorOf(static_cast<char>('a' + n % 26));
    return bytes;
}

std::string sectorAt(const std::string& disk, std::size_t n) { return disk.substr(n * kSector, kSector); }

// An exchange as a journal tells it: two metadata sectors (2 and 3) that were in use and a
// run of four data sectors (10 to 13) in free clusters.
struct Scene {
    MemoryBlockDevice disk{patternedDisk()};
    MemoryHostFiles files;
    std::string original = patternedDisk();
    std::string metadata2 = sectorOf('M'), metadata3 = sectorOf('N'), data = sectorOf('D');

    Scene() { files.put(kImage); }

    Journal journal() const {
        Journal j;
        j.image.diskSize = kSectors * kSector;
        j.sectors.push_back({2 * kSector, {crc32(metadata2), crc32(metadata3)}, sectorAt(original, 2) + sectorAt(original, 3)});
        j.sectors.push_back({10 * kSector, std::vector<std::uint32_t>(4, crc32(data)), {}});
        return j;
    }
    void write(std::size_t sector, const std::string& bytes) { disk.write(sector * kSector, bytes.data(), bytes.size()); }
    void writeAllNew() {
        write(2, metadata2);
        write(3, metadata3);
        for (std::size_t n = 10; n < 14; ++n) write(n, data);
    }
    Told recover() {
        std::unique_ptr<HostFile> image;
        files.openImage(kImage, ImageOpening::Exchange, image);
        return recovered(RecoveryPlace{files, *image, disk, kImage, kJournal, kSectors * kSector, {}});
    }
};

const std::string kFinished = "  The interrupted exchange in disk image " + kImage + " had finished; its journal was removed.\n";
const std::string kPutBack = "  The disk image " + kImage + " was put back as it was before an interrupted exchange.\n";
const std::string kForeign = "\a\n  ERROR: Disk image " + kImage +
                             " holds bytes that the interrupted exchange neither found nor wrote, so it was not put back; "
                             "kedro --image " + kImage + " --discard-journal drops journal " + kJournal +
                             "; check the volume afterwards.\n\n";
const std::string kInTheWay = "\a\n  ERROR: " + kJournal + " is in the way of disk image " + kImage + "'s journal; move it away first.\n\n";

TEST(JournalFormat, EveryRecordKindComesBackAsWritten) {
    Journal j = Scene().journal();
    j.image.fileLength = 123456;
    j.image.formatIdentity = std::string("\x01\x02\0\x04", 4);
    j.image.volumes = {{63, 0xCAFEF00D}, {2048, 7}};
    j.fileBytes.push_back({1536, std::string(512, 'T'), 0x11223344});
    j.fileEnd.push_back({4096, std::string(512, 'F'), 0});
    Journal read;
    ASSERT_EQ(decodeJournal(encodeJournal(j), read), JournalReading::Whole);
    EXPECT_EQ(read.image, j.image);
    ASSERT_EQ(read.sectors.size(), 2u);
    EXPECT_EQ(read.sectors[0].originals, j.sectors[0].originals);
    EXPECT_EQ(read.sectors[1].newChecksums, j.sectors[1].newChecksums);
    EXPECT_TRUE(read.sectors[1].originals.empty());
    ASSERT_EQ(read.fileBytes.size(), 1u);
    EXPECT_EQ(read.fileBytes[0].newChecksum, 0x11223344u);
    ASSERT_EQ(read.fileEnd.size(), 1u);
    EXPECT_EQ(read.fileEnd[0].original, j.fileEnd[0].original);
}

// Cut at every length and with any byte flipped, a journal is never whole, and what can
// still be read of it is what was written, in order.
TEST(JournalFormat, CutOrFlippedJournalsYieldOnlyTheRecordsBeforeTheDamage) {
    const Journal j = Scene().journal();
    const std::string whole = encodeJournal(j);
    const auto prefixOfWhole = [&](const Journal& read) {
        if (read.sectors.size() > j.sectors.size()) return false;
        for (std::size_t n = 0; n < read.sectors.size(); ++n) {
            if (read.sectors[n].originals != j.sectors[n].originals || read.sectors[n].newChecksums != j.sectors[n].newChecksums) {
                return false;
            }
        }
        return true;
    };
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        Journal read;
        const JournalReading reading = decodeJournal(std::string_view(whole).substr(0, cut), read);
        EXPECT_NE(reading, JournalReading::Whole) << "cut at " << cut;
        EXPECT_TRUE(prefixOfWhole(read)) << "cut at " << cut;
    }
    for (std::size_t at = 0; at < whole.size(); at += 7) {
        std::string flipped = whole;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x40);
        Journal read;
        EXPECT_NE(decodeJournal(flipped, read), JournalReading::Whole) << "flipped at " << at;
        EXPECT_TRUE(prefixOfWhole(read)) << "flipped at " << at;
    }
}

// How far the exchange got, by what the image holds: each row writes some of the
// exchange's sectors, and maybe a sector of another program's, before the run finds the journal.
struct Finding {
    const char* name;
    std::function<void(Scene&)> before;
    bool ready;
    std::string text;
    bool journalKept;
    std::function<std::string(const Scene&)> imageAfter;  // the disk's bytes the run leaves
};

std::string withSectors(std::string disk, const std::map<std::size_t, std::string>& sectors) {
    for (const auto& [n, bytes] : sectors) disk.replace(n * kSector, kSector, bytes);
    return disk;
}

class JournalFindings : public ::testing::TestWithParam<Finding> {};

TEST_P(JournalFindings, TheImageDecides) {
    const Finding& row = GetParam();
    Scene scene;
    scene.files.put(kJournal, encodeJournal(scene.journal()));
    row.before(scene);
    const std::string journalBefore = scene.files.bytesOf(kJournal);
    const Told recovered = scene.recover();
    EXPECT_EQ(recovered.ready, row.ready);
    EXPECT_EQ(recovered.text, row.text);
    EXPECT_EQ(scene.files.has(kJournal), row.journalKept);
    if (row.journalKept) {
        EXPECT_EQ(scene.files.bytesOf(kJournal), journalBefore);
    }
    EXPECT_EQ(scene.disk.bytes(), row.imageAfter(scene));
}

const auto kNothing = [](Scene&) {};
const auto kAsItIs = [](const Scene& s) { return s.disk.bytes(); };

INSTANTIATE_TEST_SUITE_P(
    Recovery, JournalFindings,
    ::testing::Values(
        Finding{"NothingWritten", kNothing, true, "", false, [](const Scene& s) { return s.original; }},
        // The data reached its free clusters, the metadata never: as good as nothing.
        Finding{"OnlyTheData", [](Scene& s) { for (std::size_t n = 10; n < 14; ++n) s.write(n, s.data); }, true, "", false,
                [](const Scene& s) { return withSectors(s.original, {{10, s.data}, {11, s.data}, {12, s.data}, {13, s.data}}); }},
        Finding{"Finished", [](Scene& s) { s.writeAllNew(); }, true, kFinished, false,
                [](const Scene& s) {
                    return withSectors(s.original, {{2, s.metadata2}, {3, s.metadata3}, {10, s.data}, {11, s.data}, {12, s.data}, {13, s.data}});
                }},
        // Another program wrote elsewhere after the exchange had finished: its bytes stay.
        Finding{"FinishedThenWrittenElsewhere", [](Scene& s) { s.writeAllNew(); s.write(40, sectorOf('G')); }, true, kFinished, false,
                [](const Scene& s) {
                    return withSectors(s.original, {{2, s.metadata2}, {3, s.metadata3}, {10, s.data}, {11, s.data}, {12, s.data}, {13, s.data},
                                                    {40, sectorOf('G')}});
                }},
        Finding{"HalfWritten", [](Scene& s) { s.write(2, s.metadata2); }, true, kPutBack, false, [](const Scene& s) { return s.original; }},
        // Half written, and then another program wrote into a sector the journal names: the
        // image is not put back over it.
        Finding{"WrittenOverSince", [](Scene& s) { s.write(2, s.metadata2); s.write(3, sectorOf('G')); }, false, kForeign, true,
                [](const Scene& s) { return withSectors(s.original, {{2, s.metadata2}, {3, sectorOf('G')}}); }},
        Finding{"FinishedThenWrittenOver", [](Scene& s) { s.writeAllNew(); s.write(2, sectorOf('G')); }, false, kForeign, true, kAsItIs},
        // A journal cut short: removed where the image holds every original it names, kept and
        // refused where the image was written, or where it names no original at all (it stood
        // whole at its name once, so it tells nothing of how far the image got).
        Finding{"CutShortBeforeAnyWrite", [](Scene& s) { s.files.put(kJournal, encodeJournal(s.journal()).substr(0, 1100)); }, true, "",
                false, [](const Scene& s) { return s.original; }},
        Finding{"CutShortInItsFirstRecord", [](Scene& s) { s.files.put(kJournal, encodeJournal(s.journal()).substr(0, 700)); }, false,
                kForeign, true, kAsItIs},
        Finding{"CutShortAfterAWrite",
                [](Scene& s) { s.files.put(kJournal, encodeJournal(s.journal()).substr(0, 1100)); s.write(2, s.metadata2); }, false,
                kForeign, true, kAsItIs},
        Finding{"FlippedAfterAWrite",
                [](Scene& s) { std::string j = encodeJournal(s.journal()); j[j.size() - 3] ^= 1; s.files.put(kJournal, j); s.writeAllNew(); },
                false, kForeign, true, kAsItIs},
        // Nothing that is not a journal of ours is removed, whatever the image holds.
        Finding{"AUsersFile", [](Scene& s) { s.files.put(kJournal, "my notes\n"); }, false, kInTheWay, true, kAsItIs},
        Finding{"AnEmptyFile", [](Scene& s) { s.files.put(kJournal, ""); }, false, kInTheWay, true, kAsItIs},
        Finding{"AFifoOrAFolder", [](Scene& s) { s.files.putOther(kJournal); }, false, kInTheWay, true, kAsItIs},
        Finding{"ASecondName", [](Scene& s) { s.files.names[kJournal]->links = 2; s.write(2, s.metadata2); }, false, kInTheWay, true, kAsItIs},
        Finding{"AnotherImage",
                [](Scene& s) { Journal j = s.journal(); j.image.diskSize *= 2; s.files.put(kJournal, encodeJournal(j)); s.write(2, s.metadata2); },
                false, "\a\n  ERROR: Journal " + kJournal + " belongs to another disk image; nothing was changed.\n\n", true, kAsItIs}),
    [](const ::testing::TestParamInfo<Finding>& row) { return std::string(row.param.name); });

// A volume's serial is part of the image's identity: a journal beside another image of the
// same size is refused.
TEST(JournalRecovery, AJournalOfAnotherVolumeIsRefused) {
    Scene scene;
    std::string boot = sectorOf('\0');
    boot[0x16] = 9;  // sectors per FAT: a FAT12/16 boot sector, its serial at 0x27
    boot.replace(0x27, 4, "\x11\x22\x33\x44");
    scene.write(0, boot);
    scene.original = scene.disk.bytes();
    Journal j = scene.journal();
    j.image.volumes = {{0, 0x44332211}};
    scene.files.put(kJournal, encodeJournal(j));
    scene.write(2, scene.metadata2);
    EXPECT_EQ(scene.recover().text, kPutBack);
    j.image.volumes = {{0, 0x44332212}};
    scene.files.put(kJournal, encodeJournal(j));
    scene.write(2, scene.metadata2);
    EXPECT_EQ(scene.recover().text, "\a\n  ERROR: Journal " + kJournal + " belongs to another disk image; nothing was changed.\n\n");
    EXPECT_TRUE(scene.files.has(kJournal));
}

// A draft that a run left before its rename is ours where it begins as a journal does (or
// is empty); anything else there is in the way.
TEST(JournalRecovery, ADraftIsRemovedOnlyWhereItIsOurs) {
    const std::string draft = journalDraftPathOf(kJournal);
    Scene ours;
    ours.files.put(draft, encodeJournal(ours.journal()).substr(0, 300));
    EXPECT_EQ(ours.recover().text, "");
    EXPECT_FALSE(ours.files.has(draft));
    Scene theirs;
    theirs.files.put(draft, "a user's file\n");
    const Told refused = theirs.recover();
    EXPECT_FALSE(refused.ready);
    EXPECT_EQ(refused.text, "\a\n  ERROR: " + draft + " is in the way of disk image " + kImage + "'s journal; move it away first.\n\n");
    EXPECT_EQ(theirs.files.bytesOf(draft), "a user's file\n");
}

// A journal of the earlier version holds originals only: it is forgotten where the image
// holds them all, and never put back over bytes it cannot tell for its own.
TEST(JournalRecovery, AFirstVersionJournalIsPutBackNeverOverOtherBytes) {
    std::string v1 = "KEDROJNL";
    const auto put = [&](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) v1.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    Scene scene;
    const std::string original = sectorAt(scene.original, 2);
    put(1, 4);
    put(1, 4);
    put(0, 8);
    put(0, 8);
    put(kSectors * kSector, 8);
    put(0, 8);
    std::string head;
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>(((2 * kSector) >> (8 * i)) & 0xFF));
    for (int i = 0; i < 8; ++i) head.push_back(static_cast<char>((kSector >> (8 * i)) & 0xFF));
    v1 += head;
    put(crc32(original, crc32(head)), 4);
    v1 += original;
    scene.files.put(kJournal, v1);
    EXPECT_EQ(scene.recover().text, "");
    EXPECT_FALSE(scene.files.has(kJournal));
    scene.files.put(kJournal, v1);
    scene.write(2, scene.metadata2);
    EXPECT_EQ(scene.recover().text, kForeign);
    EXPECT_TRUE(scene.files.has(kJournal));
}

TEST(JournalRecovery, DiscardTellsWhatItWouldHaveDoneAndLeavesTheImage) {
    Scene scene;
    scene.files.put(kJournal, encodeJournal(scene.journal()));
    scene.write(2, scene.metadata2);
    const std::string half = scene.disk.bytes();
    std::unique_ptr<HostFile> image;
    scene.files.openImage(kImage, ImageOpening::Exchange, image);
    Recovery discarded;
    EXPECT_EQ(discardJournal(RecoveryPlace{scene.files, *image, scene.disk, kImage, kJournal, kSectors * kSector, {}}, discarded), 0);
    EXPECT_EQ(wordsOf(discarded.report), "  Journal " + kJournal +
                                  " would have put the disk image back as it was before the interrupted exchange; it was removed, "
                                  "and the image left as it is.\n");
    EXPECT_FALSE(scene.files.has(kJournal));
    EXPECT_EQ(scene.disk.bytes(), half);
}

// The commit failing at each of its calls, and stopped dead at each (every later call
// fails, as after a kill): the next run's recovery leaves the old image or the new one, and
// no journal. The data reached its free clusters before the commit either way.
class ImageCommitStops : public ::testing::TestWithParam<bool> {};

TEST_P(ImageCommitStops, TheNextRunFindsTheOldImageOrTheNew) {
    const bool dead = GetParam();
    const auto commitOnce = [dead](MemoryBlockDevice& disk, MemoryHostFiles& files, std::size_t stopAt) {
        DiskChanges changes(disk);
        const std::string data = sectorOf('D') + sectorOf('E');
        changes.writeData(10 * kSector, data.data(), data.size());
        changes.hold(2 * kSector + 100, "FAT", 3);
        changes.hold(3 * kSector, sectorOf('N').data(), kSector);
        changes.hold(20 * kSector, sectorOf('F').data(), kSector, false);
        std::unique_ptr<HostFile> image;
        files.openImage(kImage, ImageOpening::Exchange, image);
        if (stopAt != 0) {
            disk.failCall(disk.callCount() + stopAt, dead);
            files.failCall(files.callCount() + stopAt, dead);
        }
        const CommitTarget target{files, *image, changes, kImage, kJournal, JournalImage{kSectors * kSector, 0, {}, {}}};
        return committed(target, HeldTables{}, [](bool& same) {
            same = true;
            return 0;
        });
    };
    MemoryBlockDevice reference(patternedDisk());
    MemoryHostFiles referenceFiles;
    referenceFiles.put(kImage);
    ASSERT_TRUE(commitOnce(reference, referenceFiles, 0).ready);
    const std::string newImage = reference.bytes();
    // The old image, but for the sectors in free clusters (the data's, the folder's new
    // cluster's), which may hold anything.
    const auto isOld = [](std::string bytes) {
        for (const std::size_t free : {std::size_t{10}, std::size_t{11}, std::size_t{20}}) bytes.replace(free * kSector, kSector, sectorAt(patternedDisk(), free));
        return bytes == patternedDisk();
    };
    ASSERT_FALSE(isOld(newImage));
    ASSERT_FALSE(referenceFiles.has(kJournal));
    bool sawOld = false, sawNew = false;
    for (std::size_t stop = 1; stop < 30; ++stop) {
        countPoint("journal/commit_stops");
        Scene scene;
        const Told outcome = commitOnce(scene.disk, scene.files, stop);
        // The next run: nothing fails any more.
        MemoryBlockDevice after(scene.disk.bytes());
        scene.files.failCall(0);
        std::unique_ptr<HostFile> image;
        scene.files.openImage(kImage, ImageOpening::Exchange, image);
        const Told recovery = recovered(RecoveryPlace{scene.files, *image, after, kImage, kJournal, kSectors * kSector, {}});
        EXPECT_TRUE(recovery.ready) << "stopped at call " << stop << ": " << recovery.text;
        EXPECT_TRUE(isOld(after.bytes()) || after.bytes() == newImage) << "stopped at call " << stop;
        // A commit that said it was done left the new image.
        if (outcome.ready) {
            EXPECT_EQ(after.bytes(), newImage) << "stopped at call " << stop;
        }
        EXPECT_FALSE(scene.files.has(kJournal)) << "stopped at call " << stop;
        EXPECT_FALSE(scene.files.has(journalDraftPathOf(kJournal))) << "stopped at call " << stop;
        sawOld = sawOld || isOld(after.bytes());
        sawNew = sawNew || after.bytes() == newImage;
    }
    EXPECT_TRUE(sawOld && sawNew);
}

INSTANTIATE_TEST_SUITE_P(FailedOrKilled, ImageCommitStops, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) { return row.param ? "Killed" : "Failed"; });

}  // namespace
}  // namespace kedro::testing

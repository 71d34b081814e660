// The journal's bytes: what is written reads back the same, and a journal cut off at any
// length, or with any byte changed, is known as not whole.
#include "platform/disk_image/rollback_journal.h"

#include <gtest/gtest.h>

namespace kedro {
namespace {

// Builds one journal with three records and uses it to pin down the checksum, the encoded layout
// and the cases where decoding must give nothing. The round trip goes through encodeJournal and
// decodeJournal and is compared field by field; the damage tests alter the encoded bytes and
// expect an empty optional. The middle record's bytes step by 7, which is odd, so each 256 of them
// hold every byte value, zero included.
Journal sampleJournal() {
    Journal journal;
    journal.image = {0x0801, 0x123456789ABCULL, 1474560};
    journal.records.push_back({0, std::string(512, 'B')});
    std::string fat(1024, '\0');
    for (std::size_t i = 0; i < fat.size(); ++i) fat[i] = static_cast<char>(i * 7);
    journal.records.push_back({512, fat});
    journal.records.push_back({19 * 512, std::string(512, '\xE5')});
    return journal;
}

void expectSame(const Journal& a, const Journal& b) {
    EXPECT_EQ(a.image, b.image);
    // Stops here on differing counts, since the loop indexes b by a's count.
    ASSERT_EQ(a.records.size(), b.records.size());
    for (std::size_t i = 0; i < a.records.size(); ++i) {
        EXPECT_EQ(a.records[i].offset, b.records[i].offset);
        EXPECT_EQ(a.records[i].original, b.records[i].original);
    }
}

TEST(JournalChecksum, IsTheCrc32OfZip) {
    EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc32(""), 0u);
    // Continued over two parts, as over one.
    EXPECT_EQ(crc32("56789", crc32("1234")), 0xCBF43926u);
}

TEST(JournalFormat, ReadsBackWhatWasWritten) {
    // The second journal has no records, so its encoding is the header alone.
    for (const Journal& journal : {sampleJournal(), Journal{{1, 2, 3}, {}}}) {
        const std::string bytes = encodeJournal(journal);
        std::size_t expected = kJournalHeaderSize;
        // Each record costs 20 bytes besides its data: the sample's three add 60 + 2048 = 2108 to
        // the header.
        for (const JournalRecord& record : journal.records) expected += 20 + record.original.size();
        EXPECT_EQ(bytes.size(), expected);
        EXPECT_EQ(bytes.substr(0, 8), "KEDROJNL");
        const std::optional<Journal> read = decodeJournal(bytes);
        ASSERT_TRUE(read.has_value());
        expectSame(*read, journal);
    }
}

TEST(JournalFormat, CutOffAtAnyLengthFailsItsChecksum) {
    const std::string bytes = encodeJournal(sampleJournal());
    // Stops one short of the full length, which would decode.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        EXPECT_FALSE(decodeJournal(std::string_view(bytes).substr(0, length)).has_value()) << "cut off at " << length;
    }
    EXPECT_FALSE(decodeJournal(bytes + '\0').has_value()) << "a byte more";
}

TEST(JournalFormat, AnyByteChangedFailsItsChecksum) {
    const std::string bytes = encodeJournal(sampleJournal());
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // The lowest and the highest bit; XOR with either always alters the byte.
        for (const int flip : {0x01, 0x80}) {
            std::string changed = bytes;
            changed[at] = static_cast<char>(changed[at] ^ flip);
            EXPECT_FALSE(decodeJournal(changed).has_value()) << "byte " << at << " changed";
        }
    }
}

// A header of zeros is how a journal that could not be removed is made void.
TEST(JournalFormat, AHeaderOfZerosMakesItVoid) {
    std::string bytes = encodeJournal(sampleJournal());
    // The records stay in place behind the zeros, and the length is unchanged.
    bytes.replace(0, kJournalHeaderSize, std::string(kJournalHeaderSize, '\0'));
    EXPECT_FALSE(decodeJournal(bytes).has_value());
}

TEST(JournalFormat, LiesBesideTheImagesResolvedPath) {
    EXPECT_EQ(journalPathOf("/srv/vm/dos.img"), "/srv/vm/dos.img-journal");
}

}  // namespace
}  // namespace kedro

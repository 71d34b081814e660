/*
 * Checks how tagged records are found in the header block, how their fields are read and written,
 * and how type strings compare. The record tests build a block of filler bytes with tags at chosen
 * positions and look at the position that comes back. Positions at the very edge are paired with
 * those one byte beyond, so a limit that is off by one shows up. The string tests do the same with
 * zero bytes and counts.
 */
#include "records/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace kedro {
namespace {

// The filler 0xAA occurs in no tag, so only the tags put here can be found. They are copied in the
// order given and without their zero byte; where two overlap, the later one wins.
std::vector<std::uint8_t> blockWith(std::initializer_list<std::pair<std::size_t, const char*>> tags) {
    std::vector<std::uint8_t> block(kHeaderBlockSize, 0xAA);
    for (const auto& [position, tag] : tags) std::memcpy(block.data() + position, tag, std::strlen(tag));
    return block;
}

TEST(RecordSearch, TheFirstOfTwoTagsWins) {
    auto block = blockWith({{300, "HERE"}, {900, "HERE"}, {50, "_CPR"}, {60, "_CPR"}});
    // A record's bytes begin right behind its four-byte tag: the tag at 300 puts bytes[0] at 304.
    block[304] = 0x01;
    InfoRecord info;
    EXPECT_EQ(findRecord(block, info), 300u);
    EXPECT_EQ(info.bytes[0], 0x01);
    VersionRecord version;
    EXPECT_EQ(findRecord(block, version), 50u);
}

TEST(RecordSearch, TagsAreFoundInEitherOrderAndInsideTheOtherRecord) {
    // "_CPR" ahead of "HERE", and a second "_CPR" inside the info record.
    const auto block = blockWith({{10, "HERE"}, {40, "_CPR"}, {2, "_CPR"}});
    // The last argument is the number of bytes that must follow the tag. With 140 of them the info
    // record runs from 14 to 153, so the "_CPR" at 40 lies inside it, yet the one at 2 comes
    // first.
    EXPECT_EQ(findRecordTag(block, "HERE", 140), 10u);
    EXPECT_EQ(findRecordTag(block, "_CPR", 20), 2u);
    const auto later = blockWith({{1000, "_CPR"}, {2000, "HERE"}});
    EXPECT_EQ(findRecordTag(later, "HERE", 140), 2000u);
    EXPECT_EQ(findRecordTag(later, "_CPR", 20), 1000u);
}

TEST(RecordSearch, ARecordMustEndInsideTheBlock) {
    const std::size_t lastHere = kHeaderBlockSize - 144;  // record ends on byte 4095
    auto block = blockWith({{lastHere, "HERE"}});
    block[kHeaderBlockSize - 1] = 0x5A;
    InfoRecord info;
    ASSERT_EQ(findRecord(block, info), lastHere);
    EXPECT_EQ(info.bytes[139], 0x5A);

    // One position further and the record's last byte would fall just outside the block, so
    // nothing is found.
    EXPECT_FALSE(findRecordTag(blockWith({{lastHere + 1, "HERE"}}), "HERE", 140));
    // The version record needs 4 + 20 = 24 bytes: 24 before the end fits exactly, 23 does not.
    EXPECT_EQ(findRecordTag(blockWith({{kHeaderBlockSize - 24, "_CPR"}}), "_CPR", 20), kHeaderBlockSize - 24);
    EXPECT_FALSE(findRecordTag(blockWith({{kHeaderBlockSize - 23, "_CPR"}}), "_CPR", 20));
    // Here the tag itself still fits, but no byte of its record does.
    EXPECT_FALSE(findRecordTag(blockWith({{kHeaderBlockSize - 4, "_CPR"}}), "_CPR", 20));
}

TEST(RecordSearch, TagsCompareCaseAndAllFourBytes) {
    // "HER" is followed by filler, so three matching letters are not enough.
    EXPECT_FALSE(findRecordTag(blockWith({{100, "here"}, {200, "HER"}}), "HERE", 140));
}

TEST(RecordFields, ReadAndWriteLittleEndian) {
    InfoRecord info;
    // 0x110 is stored as 10 01 00 00 from byte 40 on, lowest byte first.
    info.setField(InfoRecord::kSwapFormatField, 0x110);
    EXPECT_EQ(info.bytes[40], 0x10);
    EXPECT_EQ(info.bytes[41], 0x01);
    EXPECT_EQ(info.bytes[42], 0x00);
    // The top bit is set, so a reading through a signed type would show. The highest byte, 0xFE,
    // lands last, at 47.
    info.setField(InfoRecord::kLinkChainHead, 0xFEDCBA98u);
    EXPECT_EQ(info.linkChainHead(), 0xFEDCBA98u);
    EXPECT_EQ(info.bytes[47], 0xFE);
}

OSKPXHeader headerWithBlockAt(std::size_t position) {
    OSKPXHeader header;
    std::memcpy(header.bytes.data() + position, "VeRsIoN#", 8);
    return header;
}

TEST(VersionBlockSearch, LooksOnlyAtPositions130To224) {
    EXPECT_EQ(findVersionBlock(headerWithBlockAt(130)), 130u);
    EXPECT_EQ(findVersionBlock(headerWithBlockAt(224)), 224u);
    EXPECT_FALSE(findVersionBlock(headerWithBlockAt(129)));
    EXPECT_FALSE(findVersionBlock(headerWithBlockAt(225)));
    OSKPXHeader two = headerWithBlockAt(200);
    // Written after the one at 200 but standing before it: the lower position counts.
    std::memcpy(two.bytes.data() + 150, "VeRsIoN#", 8);
    EXPECT_EQ(findVersionBlock(two), 150u);
}

TEST(TypeStrings, CompareUpToTheirZeroByte) {
    std::uint8_t a[80] = "DOS/V Loader";
    std::uint8_t b[80] = "DOS/V Loader";
    a[20] = 'x';  // behind the zero byte
    b[20] = 'y';
    EXPECT_TRUE(textEqual(a, b, 80));
    // The blank at index 12 meets the other string's zero byte there. Both orders are tried, as
    // either string may be the one that ends first.
    std::uint8_t blank[80] = "DOS/V Loader ";
    EXPECT_FALSE(textEqual(a, blank, 80));
    EXPECT_FALSE(textEqual(blank, a, 80));
}

TEST(TypeStrings, EightyCharactersWithoutAZeroEqualOnlyTheSame) {
    std::uint8_t full[80];
    std::uint8_t same[80];
    std::memset(full, 'L', 80);
    std::memset(same, 'L', 80);
    EXPECT_TRUE(textEqual(full, same, 80));
    same[79] = 'M';
    EXPECT_FALSE(textEqual(full, same, 80));
    // Has its zero at index 79, where the full string still has a letter.
    std::uint8_t shorter[80] = {};
    std::memset(shorter, 'L', 79);
    EXPECT_FALSE(textEqual(full, shorter, 80));
}

TEST(TypeStrings, ComparedWithALiteralOverACount) {
    std::uint8_t dosv[80] = "DOS/V Loader";
    std::uint8_t longer[80] = "DOS/V Loader 2";
    std::uint8_t nec[80] = "NEC PC98 loading kit";
    EXPECT_TRUE(textEqual(dosv, "DOS/V Loader", 15));
    // The literal with its zero is 13 bytes, fewer than the count of 15. At index 12 its zero
    // meets a blank, which settles it.
    EXPECT_FALSE(textEqual(longer, "DOS/V Loader", 15));
    // The first 12 characters, "NEC PC98 loa", agree; the strings part at index 13, 'i' against
    // 'e', which only the count of 15 reaches.
    EXPECT_TRUE(textEqual(nec, "NEC PC98 loader", 12));
    EXPECT_FALSE(textEqual(nec, "NEC PC98 loader", 15));
}

}  // namespace
}  // namespace kedro

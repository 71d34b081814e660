// The text a Windows console is given, and the keys it gives back, by their rules alone.
#include "platform/windows/console_text.h"

#include <gtest/gtest.h>

#include "platform/windows/console_keys.h"

namespace kedro {
namespace {

// The converter keeps an unfinished character from one convert call to the next, so the pieces of
// a case go through one object in order. U+1F600 cut into two, one and one bytes appears only with
// the last piece.
TEST(ConsoleText, Utf8BecomesUtf16EvenWhenACharacterIsCutBetweenWrites) {
    struct Case {
        const char* name;
        std::vector<std::string> writes;
        std::u16string shown;
    };
    // In malformed input each byte that fits no character gives one U+FFFD, and decoding resumes
    // at the next byte. ED may not be followed by A0, so ED, A0 and 80 give three marks, while the
    // z after a lone C3 is kept.
    const std::vector<Case> cases = {
        {"ASCII with the bell and a carriage return", {"\n\rKEDRO\a"}, u"\n\rKEDRO\a"},
        {"two-byte letters", {"SRV\xc3\x89\\SERV\xc3\x89R.EXE"}, u"SRV\u00c9\\SERV\u00c9R.EXE"},
        {"three bytes", {"\xe2\x82\xac"}, u"\u20ac"},
        {"four bytes as a surrogate pair", {"\xf0\x9f\x98\x80"}, u"\U0001F600"},
        {"a letter cut after its first byte", {"A\xc3", "\x89Z"}, u"A\u00c9Z"},
        {"a character cut twice", {"\xf0\x9f", "\x98", "\x80!"}, u"\U0001F600!"},
        {"a stray continuation byte", {"a\x80z"}, u"a\ufffdz"},
        {"a lead byte with no continuation", {"\xc3z"}, u"\ufffdz"},
        {"an overlong form", {"\xc0\xaf"}, u"\ufffd\ufffd"},
        {"a surrogate's encoding", {"\xed\xa0\x80"}, u"\ufffd\ufffd\ufffd"},
        {"past U+10FFFF", {"\xf4\x90\x80\x80"}, u"\ufffd\ufffd\ufffd\ufffd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new converter for each case, so that no bytes held from one case leak into the next.
        ConsoleText text;
        std::u16string shown;
        for (const std::string& write : c.writes) shown += text.convert(write);
        EXPECT_TRUE(shown == c.shown);
    }
}

TEST(ConsoleKeys, EscapeComesAsTheCharacterOrTheVirtualKeyAndCtrlCInterrupts) {
    struct Case {
        const char* name;
        ConsoleKeyEvent event;
        std::optional<Key> key;
    };
    // Each event holds whether the key went down, its character and its virtual key code. A key
    // let go gives no key at all, while a pressed key without a usable ASCII character gives
    // Ignored.
    const std::vector<Case> cases = {
        {"y", {true, u'y', 0x59}, Key{Key::Kind::Char, 'y'}},
        {"Escape as its character", {true, 27, kVirtualKeyEscape}, Key{Key::Kind::Char, 27}},
        {"Escape as its virtual key alone", {true, 0, kVirtualKeyEscape}, Key{Key::Kind::Char, 27}},
        {"Ctrl-C", {true, 3, 0x43}, Key{Key::Kind::Interrupt, 0}},
        {"a cursor key", {true, 0, 0x26}, Key{Key::Kind::Ignored, 0}},
        {"a letter beyond ASCII", {true, u'\u00e9', 0}, Key{Key::Kind::Ignored, 0}},
        {"a key let go", {false, u'y', 0x59}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Key> key = keyOfConsoleEvent(c.event);
        // Makes reading c.key below valid: once both agree, a key found means a key expected.
        ASSERT_EQ(key.has_value(), c.key.has_value());
        if (key) {
            EXPECT_EQ(key->kind, c.key->kind);
            EXPECT_EQ(key->ch, c.key->ch);
        }
    }
}

}  // namespace
}  // namespace kedro

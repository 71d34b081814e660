// The question a run asks where the server file holds the same or a newer loader: the
// keys it reads, one at a time, and what ends the wait.
#include "checks/confirmation.h"

#include <gtest/gtest.h>

#include <csignal>

#include "support/exchange_fixture.h"
#include "support/banner.h"

namespace kedro::testing {
namespace {

// Level 2 is the sample loader's own; 5 is what each test below gives the server file, so the
// loader is the older one and the run has to ask.
const std::string kQuestion = questionAsked("2", "5");
const std::string kInputEnded = "  No answer came: the input ended. Give --yes or --no to answer ahead.\n";

// One row of typed keys and how the run must end; the expected status and output follow from the
// two flags.
struct AnswerCase {
    const char* keys;
    bool goesOn;
    bool inputEnds = false;  // no answer among the keys
};

TEST(Question, TheAnswerIsReadKeyByKey) {
    // Keys that answer nothing are passed over: in "\r\n x\x01y" five of them go by before the y
    // counts, while "\nq n y" ends at the n and its y changes nothing. Escape refuses as n does,
    // and Y is echoed as a small y.
    for (const AnswerCase& c : {AnswerCase{"y", true}, AnswerCase{"Y", true}, AnswerCase{"n", false},
                                AnswerCase{"N", false}, AnswerCase{"\x1b", false}, AnswerCase{"\r\n x\x01y", true},
                                AnswerCase{"\nq n y", false}, AnswerCase{"", false, true},
                                AnswerCase{"\n\n", false, true}}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.keys)));
        Exchange exchange;
        exchange.server.loaderLevel = 5;
        exchange.platform.setKeys(c.keys);
        const std::string shown = kBanner + pathsShown() + kQuestion;
        if (c.goesOn) {
            EXPECT_EQ(exchange.run(), 0);
            EXPECT_EQ(exchange.output(), shown + "y\n\n" + kInstalling + successText());
        } else {
            EXPECT_EQ(exchange.run(), 1);
            EXPECT_EQ(exchange.output(), shown + kTerminatedByUser + (c.inputEnds ? kInputEnded : ""));
            // A refusal leaves the server file byte for byte, and the two names are still the
            // inputs, so neither a target nor a backup remains.
            EXPECT_EQ(exchange.platform.file(kServer), exchange.serverBytes);
            EXPECT_EQ(exchange.platform.fileNames().size(), 2u);
        }
        EXPECT_FALSE(exchange.platform.keysActive());
    }
}

TEST(Question, AKeyThatSendsSeveralBytesIsIgnoredWhole) {
    Exchange exchange;
    exchange.server.loaderLevel = 5;
    // The ignored key is consumed as one unit: nothing of it is echoed, and the y behind it is the
    // answer.
    exchange.platform.addKey(Key{Key::Kind::Ignored, 0});
    exchange.platform.addKey(Key{Key::Kind::Char, 'y'});
    EXPECT_EQ(exchange.run(), 0);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + kQuestion + "y\n\n" + kInstalling + successText());
}

TEST(Question, CtrlCThatComesAsAKeyEndsTheRunAsARefusal) {
    Exchange exchange;
    exchange.server.loaderLevel = 5;
    exchange.platform.addKey(Key{Key::Kind::Interrupt, 0});
    exchange.platform.addKey(Key{Key::Kind::Char, 'y'});  // never read
    // Status and closing line are those of a typed n, without the line about ended input.
    EXPECT_EQ(exchange.run(), 1);
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + kQuestion + kTerminatedByUser);
    EXPECT_FALSE(exchange.platform.keysActive()) << "the console's mode is back";
    EXPECT_EQ(exchange.platform.fileNames().size(), 2u);
}

TEST(Question, ACaughtSignalAtTheQuestionEndsTheRunSayingNothingMore) {
    Exchange exchange;
    exchange.server.loaderLevel = 5;
    exchange.platform.addSignal(SIGTERM);
    exchange.platform.addKey(Key{Key::Kind::Char, 'y'});  // never read
    // The status is derived from the signal instead of being 1, and not even kTerminatedByUser
    // follows the question.
    EXPECT_EQ(exchange.run(), stoppedStatus(SIGTERM));
    EXPECT_EQ(exchange.output(), kBanner + pathsShown() + kQuestion);
    EXPECT_FALSE(exchange.platform.keysActive()) << "the console's mode is back";
    EXPECT_EQ(exchange.platform.fileNames().size(), 2u) << "nothing was created";
}

}  // namespace
}  // namespace kedro::testing

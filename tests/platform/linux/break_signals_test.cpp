// The catch of the break signals, each case in a child process of its own (a caught signal
// stays noted for the rest of a process).
#include "platform/linux/break_signals.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "platform/linux/linux_console.h"
#include "support/scripted_system_calls.h"

namespace kedro {
namespace {

// Ends the child with the number of the first check that fails, 0 when all hold.
[[noreturn]] void endWith(std::initializer_list<bool> checks) {
    int number = 1;
    for (const bool held : checks) {
        if (!held) std::_Exit(number);
        ++number;
    }
    std::_Exit(0);
}

bool actionIsDefault(int signalNumber) {
    struct sigaction action {};
    sigaction(signalNumber, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

TEST(BreakSignals, ASignalHeldBackIsNotedOnceLetThrough) {
    EXPECT_EXIT(
        {
            const CaughtBreakSignals caught;
            bool noneWhileHeld = false;
            {
                const HeldBackSignals held;
                raise(SIGHUP);
                noneWhileHeld = pendingSignal() == 0;
            }
            endWith({noneWhileHeld, pendingSignal() == SIGHUP});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BreakSignals, AWaitForInputThatNeverComesEndsWhenTheSignalComes) {
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe(ends) != 0) std::_Exit(100);
            const CaughtBreakSignals caught;
            const pid_t parent = getpid();
            // Whether it comes before the wait or during it, the wait must end.
            if (fork() == 0) {
                kill(parent, SIGTERM);
                std::_Exit(0);
            }
            const bool input = inputOrBreak(realSystemCalls(), ends[0]);
            endWith({!input, pendingSignal() == SIGTERM});
        },
        ::testing::ExitedWithCode(0), "");
}

// The question's key while the signals are caught: a wait that fails, or a wake-up pipe that
// could not be made, leaves the key to the read, neither a break nor the end of the input.
TEST(BreakSignals, AWaitOrAWakeUpPipeThatFailsLeavesTheKeyToTheRead) {
    for (const char* refused : {"", "poll", "nonBlockingPipe"}) {
        SCOPED_TRACE(std::string("refused: ") + refused);
        EXPECT_EXIT(
            {
                testing::ScriptedSystemCalls calls("y");
                if (*refused) calls.refuse(refused, EIO);
                const CaughtBreakSignals caught(calls);
                LinuxConsole console(calls);
                const Key key = console.readKey();
                std::string made;
                for (const testing::SystemCall& call : calls.calls()) made += call.name + " ";
                endWith({key.kind == Key::Kind::Char, key.ch == 'y', pendingSignal() == 0,
                         made == "nonBlockingPipe poll "});
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(BreakSignals, OnlyTheFirstSignalCountsAndTheActionsGoBackAfterTheRun) {
    EXPECT_EXIT(
        {
            {
                const CaughtBreakSignals caught;
                raise(SIGINT);
                raise(SIGTERM);
            }
            endWith({pendingSignal() == SIGINT, !breakSignalsCaught(), actionIsDefault(SIGINT), actionIsDefault(SIGTERM),
                     actionIsDefault(SIGHUP)});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BreakSignals, WithNothingCaughtAWaitGoesStraightToTheRead) {
    EXPECT_EXIT(
        {
            int ends[2];
            if (pipe(ends) != 0) std::_Exit(100);
            endWith({inputOrBreak(realSystemCalls(), ends[0]), pendingSignal() == 0});
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(BreakSignals, ChildrenStartWithTheThreeBlockedAndWhatWasBlockedBefore) {
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR1);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &before, &saved);
    const sigset_t mask = childSignalMask();
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
        EXPECT_EQ(sigismember(&mask, signalNumber), 1) << signalNumber;
    }
    EXPECT_EQ(sigismember(&mask, SIGQUIT), 0);
}

}  // namespace
}  // namespace kedro

// The give-up decision that brings the "cannot start" dialog.

#include "app/Ext/Lifecycle/GiveUpPolicy.hpp"
#include "app/Models/Lifecycle/RetryHistoryFixture.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::testing::kCrashError;

using Clocked = kv::testing::ClockedHistory;

// Each row runs on a fresh clock and history, so no failures carry over. The first three rows hold
// 20 failures and a count of 9, more than later rows need for a yes, so their single true flag
// must outrank both.
TEST(GiveUp, DecisionTableInStepOrder) {
    using kv::app::UnrecoverableCheck;
    const kv::Error activation2{"KestrelvaneActivation", 2, "not allowed"};
    struct Case {
        std::string name;
        UnrecoverableCheck check;
        std::function<void(Clocked&)> history;
        bool expected;
    };
    const auto failures = [](int n, kv::Error error) {
        // Captured by value, because the returned function is stored in the table and runs after
        // this call has ended. The clock stands still between the failures, so retry time stays at
        // zero and the number of attempts decides.
        return [n, error](Clocked& c) {
            for (int i = 0; i < n; ++i) c.history.recordFailure(error, c.now);
        };
    };
    const std::vector<Case> cases{
        {"dialog already up", {true, false, false, 9}, failures(20, kCrashError), false},
        {"manual restart", {false, true, false, 9}, failures(20, kCrashError), false},
        {"wake recovery", {false, false, true, 9}, failures(20, kCrashError), false},
        {"post-sleep buffer",
         {},
         [](Clocked& c) {
             // Twelve failures would pass the limit of ten, but the check comes 29 s after the
             // wake, inside the buffer of 30 s, so the answer stays no.
             c.history.recordSystemSleep(c.now);
             c.now += 100s;
             c.history.recordSystemWake(c.now);
             for (int i = 0; i < 12; ++i) c.history.recordFailure(kCrashError, c.now);
             c.now += 29s;
         },
         false},
        {"10 attempts", {}, failures(10, kCrashError), true},
        {"5 consecutive failures", {false, false, false, 5}, failures(1, kCrashError), true},
        {"more than 300 s of retry time",
         {},
         [](Clocked& c) {
             // A single failure keeps the attempt count far below ten; the 301 s since then decide
             // alone.
             c.history.recordFailure(kCrashError, c.now);
             c.now += 301s;
         },
         true},
        {"nothing recorded", {}, {}, false},
        {"critical code of the activation layer", {}, failures(1, activation2), true},
        {"critical code, sleep-related text",
         {},
         failures(1, kv::Error{"KestrelvaneActivation", 1, "Wake failed"}),
         false},
        {"code 2 of another domain", {}, failures(1, kv::Error{"SOCKS5Handshake", 2, "x"}), false},
        {"code 1 of the crash domain", {}, failures(1, kv::Error{"ExtensionCrash", 1, "x"}), false},
    };
    for (const auto& c : cases) {
        Clocked clocked;
        // Calling an empty std::function throws, and the row with nothing recorded has one.
        if (c.history) c.history(clocked);
        EXPECT_EQ(kv::app::shouldShowUnrecoverableDialog(c.check, clocked.history), c.expected) << c.name;
    }
}

TEST(GiveUp, SleepRelatedErrorsAndDescriptions) {
    // In this domain code -2 counts as sleep-related and -4 does not. The third error has an
    // unrelated domain and code, so its text must decide.
    EXPECT_TRUE(kv::app::isSleepRelatedSystemError({"XPCConnectionError", -2, "x"}));
    EXPECT_FALSE(kv::app::isSleepRelatedSystemError({"XPCConnectionError", -4, "x"}));
    EXPECT_TRUE(kv::app::isSleepRelatedSystemError({"d", 0, "系统睡眠中"}));
    EXPECT_EQ(kv::app::describeUnrecoverableError({"KestrelvaneActivation", 1, "x"}), "用户取消了系统扩展授权");
    EXPECT_EQ(kv::app::describeUnrecoverableError({"KestrelvaneActivation", 4, "x"}), "扩展已存在但无法激活");
    EXPECT_EQ(kv::app::describeUnrecoverableError({"Other", 1, "plain"}), "plain");
}

TEST(GiveUp, PostSleepBufferBoundary) {
    Clocked c;
    c.history.recordFailure(kCrashError, c.now);
    c.history.recordSystemSleep(c.now);
    c.now += 10s;
    c.history.recordSystemWake(c.now);
    // The buffer is half-open: 29.9 s after the wake is still inside, exactly 30.0 s is outside.
    c.now += 29900ms;
    EXPECT_TRUE(kv::app::isInPostSleepBufferPeriod(c.history));
    c.now += 100ms;
    EXPECT_FALSE(kv::app::isInPostSleepBufferPeriod(c.history));
}

}  // namespace

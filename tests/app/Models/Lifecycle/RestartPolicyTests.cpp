// Retry history, crash back-off and the give-up decision.

#include "app/Models/Lifecycle/RestartPolicy.hpp"
#include "app/Models/Lifecycle/RetryHistory.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using kv::app::RestartSettings;
using kv::app::RetryHistory;

const kv::Date kStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};

struct Clocked {
    kv::Date now = kStart;
    RetryHistory history{[this] { return now; }};
};

const kv::Error kCrash{"ExtensionCrash", -1, "连接时间过短，疑似崩溃"};

TEST(RetryHistory, FailuresAreCappedAndCounted) {
    Clocked c;
    for (int i = 0; i < 51; ++i) c.history.recordFailure(kv::Error{"d", i, "e"}, c.now + std::chrono::seconds(i));
    EXPECT_EQ(c.history.failureRecords().size(), 50u);
    EXPECT_EQ(c.history.failureRecords().front().error.code, 1);
    EXPECT_EQ(c.history.totalAttempts(), 51);
    EXPECT_EQ(c.history.firstAttemptTime(), kStart);
}

TEST(RetryHistory, SleepIsTakenOutOfTheRetryTime) {
    Clocked c;
    EXPECT_EQ(c.history.totalRetryDuration(), 0);
    EXPECT_FALSE(c.history.shouldResetAfterWake());
    c.history.recordFailure(kCrash, c.now);
    c.history.recordSystemSleep(kStart + 10s);
    c.history.recordSystemSleep(kStart + 20s);  // ignored
    c.now = kStart + 50s;
    EXPECT_DOUBLE_EQ(c.history.sleepTime(c.now), 40.0);  // a sleep in progress counts up to now
    c.history.recordSystemWake(kStart + 110s);
    c.now = kStart + 120s;
    EXPECT_DOUBLE_EQ(c.history.totalRetryDuration(), 20.0);
    EXPECT_TRUE(c.history.shouldResetAfterWake());
    const auto summary = c.history.debugSummary();
    EXPECT_EQ(summary.sleepPeriodsCount, 1);
    EXPECT_DOUBLE_EQ(summary.totalSleepTime, 100.0);

    // More sleep than retry time: 0, never negative.
    Clocked d;
    d.history.recordSystemSleep(kStart);
    d.history.recordSystemWake(kStart + 40s);
    d.history.recordFailure(kCrash, kStart + 40s);
    d.now = kStart + 50s;
    EXPECT_EQ(d.history.totalRetryDuration(), 0.0);
}

TEST(RetryHistory, OldSleepIsDroppedAtTheWake) {
    Clocked c;
    c.history.recordSystemSleep(kStart);
    c.now = kStart + 86401s;
    c.history.recordSystemWake(c.now);
    EXPECT_TRUE(c.history.sleepPeriods().empty());
}

TEST(RetryHistory, ResetsEndTheRetrySpan) {
    Clocked c;
    for (int i = 0; i < 12; ++i) c.history.recordFailure(kCrash, c.now);
    c.history.partialResetAfterWake();
    EXPECT_EQ(c.history.totalAttempts(), 10);
    EXPECT_EQ(c.history.failureRecords().size(), 10u);
    EXPECT_FALSE(c.history.firstAttemptTime());
    c.now += 1h;
    EXPECT_EQ(c.history.totalRetryDuration(), 0);  // nothing failed since

    c.history.recordFailure(kCrash, c.now);
    c.history.reset();
    EXPECT_EQ(c.history.totalAttempts(), 0);
    EXPECT_TRUE(c.history.lastError());
    EXPECT_EQ(c.history.failureRecords().size(), 11u);
    EXPECT_EQ(c.history.debugSummary().firstAttemptTime, "nil");
}

TEST(RetryHistory, ForceClearRecordsTheOpenSleep) {
    Clocked c;
    c.history.forceClearSleepState();
    EXPECT_TRUE(c.history.sleepPeriods().empty());
    c.history.recordSystemSleep(kStart);
    c.now = kStart + 4000s;
    c.history.forceClearSleepState();
    ASSERT_EQ(c.history.sleepPeriods().size(), 1u);
    EXPECT_DOUBLE_EQ(c.history.sleepPeriods()[0].duration, 4000.0);
    EXPECT_FALSE(c.history.isCurrentlySleeping());
}

TEST(Backoff, JitterExtremesAndTheCap) {
    RestartSettings settings;
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 1, 0.8), 1.6);
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 1, 1.2), 2.4);
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 3, 1.2), 5.4);
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 20, 1.2), 300.0);  // capped after the jitter
    settings.backoffMultiplier = 1.0;
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 7, 1.0), 2.0);
    std::mt19937_64 generator(1);
    for (int i = 0; i < 1000; ++i) {
        const double j = kv::app::drawJitter(generator);
        EXPECT_GE(j, 0.8);
        EXPECT_LE(j, 1.2);
    }
}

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
        return [n, error](Clocked& c) {
            for (int i = 0; i < n; ++i) c.history.recordFailure(error, c.now);
        };
    };
    const std::vector<Case> cases{
        {"dialog already up", {true, false, false, 9}, failures(20, kCrash), false},
        {"manual restart", {false, true, false, 9}, failures(20, kCrash), false},
        {"wake recovery", {false, false, true, 9}, failures(20, kCrash), false},
        {"post-sleep buffer",
         {},
         [](Clocked& c) {
             c.history.recordSystemSleep(c.now);
             c.now += 100s;
             c.history.recordSystemWake(c.now);
             for (int i = 0; i < 12; ++i) c.history.recordFailure(kCrash, c.now);
             c.now += 29s;
         },
         false},
        {"10 attempts", {}, failures(10, kCrash), true},
        {"5 consecutive failures", {false, false, false, 5}, failures(1, kCrash), true},
        {"more than 300 s of retry time",
         {},
         [](Clocked& c) {
             c.history.recordFailure(kCrash, c.now);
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
        if (c.history) c.history(clocked);
        EXPECT_EQ(kv::app::shouldShowUnrecoverableDialog(c.check, clocked.history), c.expected) << c.name;
    }
}

TEST(GiveUp, SleepRelatedErrorsAndDescriptions) {
    EXPECT_TRUE(kv::app::isSleepRelatedSystemError({"XPCConnectionError", -2, "x"}));
    EXPECT_FALSE(kv::app::isSleepRelatedSystemError({"XPCConnectionError", -4, "x"}));
    EXPECT_TRUE(kv::app::isSleepRelatedSystemError({"d", 0, "系统睡眠中"}));
    EXPECT_EQ(kv::app::describeUnrecoverableError({"KestrelvaneActivation", 1, "x"}), "用户取消了系统扩展授权");
    EXPECT_EQ(kv::app::describeUnrecoverableError({"KestrelvaneActivation", 4, "x"}), "扩展已存在但无法激活");
    EXPECT_EQ(kv::app::describeUnrecoverableError({"Other", 1, "plain"}), "plain");
}

TEST(GiveUp, PostSleepBufferBoundary) {
    Clocked c;
    c.history.recordFailure(kCrash, c.now);
    c.history.recordSystemSleep(c.now);
    c.now += 10s;
    c.history.recordSystemWake(c.now);
    c.now += 29900ms;
    EXPECT_TRUE(kv::app::isInPostSleepBufferPeriod(c.history));
    c.now += 100ms;
    EXPECT_FALSE(kv::app::isInPostSleepBufferPeriod(c.history));
}

}  // namespace

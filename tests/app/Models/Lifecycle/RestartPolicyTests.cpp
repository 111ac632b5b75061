// Retry history, the crash window and the back-off.

#include "app/Models/Lifecycle/CrashWindow.hpp"
#include "app/Models/Lifecycle/RestartPolicy.hpp"
#include "app/Models/Lifecycle/RetryHistoryFixture.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using kv::app::RestartSettings;
using kv::app::RetryHistory;
using kv::testing::kCrashError;

using Clocked = kv::testing::ClockedHistory;
// The fixture's clock starts at this same instant, so offsets from kStart and a test's moves of
// c.now are measured from one origin.
const kv::Date kStart = kv::testing::kRetryStart;

// Codes 0 to 50 make 51 failures. Only the newest 50 records stay, so code 0 is pushed out and the
// front holds code 1, while the attempt count is not held at 50.
TEST(RetryHistory, FailuresAreCappedAndCounted) {
    Clocked c;
    for (int i = 0; i < 51; ++i) c.history.recordFailure(kv::Error{"d", i, "e"}, c.now + std::chrono::seconds(i));
    EXPECT_EQ(c.history.failureRecords().size(), 50u);
    EXPECT_EQ(c.history.failureRecords().front().error.code, 1);
    EXPECT_EQ(c.history.totalAttempts(), 51);
    // The record made at kStart is the one that was dropped, so the first attempt time has to be
    // kept apart from the list.
    EXPECT_EQ(c.history.firstAttemptTime(), kStart);
}

TEST(RetryHistory, SleepIsTakenOutOfTheRetryTime) {
    Clocked c;
    EXPECT_EQ(c.history.totalRetryDuration(), 0);
    // Nothing has slept yet. The same call turns true below, once a sleep of 100 s has ended.
    EXPECT_FALSE(c.history.shouldResetAfterWake());
    c.history.recordFailure(kCrashError, c.now);
    c.history.recordSystemSleep(kStart + 10s);
    // Had this replaced the first start, the sleep read at 50 s would be 30 s instead of 40 s.
    c.history.recordSystemSleep(kStart + 20s);  // ignored
    c.now = kStart + 50s;
    EXPECT_DOUBLE_EQ(c.history.sleepTime(c.now), 40.0);  // a sleep in progress counts up to now
    c.history.recordSystemWake(kStart + 110s);
    c.now = kStart + 120s;
    // 120 s have passed since the first failure and the sleep from 10 s to 110 s takes out 100,
    // which leaves 20.
    EXPECT_DOUBLE_EQ(c.history.totalRetryDuration(), 20.0);
    EXPECT_TRUE(c.history.shouldResetAfterWake());
    const auto summary = c.history.debugSummary();
    EXPECT_EQ(summary.sleepPeriodsCount, 1);
    EXPECT_DOUBLE_EQ(summary.totalSleepTime, 100.0);

    // More sleep than retry time: 0, never negative.
    Clocked d;
    d.history.recordSystemSleep(kStart);
    d.history.recordSystemWake(kStart + 40s);
    d.history.recordFailure(kCrashError, kStart + 40s);
    // The sleep was over when the first failure came, yet all of its 40 s count against the 10 s
    // since then: 10 - 40 is held at 0.
    d.now = kStart + 50s;
    EXPECT_EQ(d.history.totalRetryDuration(), 0.0);
}

// The sleep begins one second more than a day before the wake. It ends at the wake itself, so its
// end cannot be what makes it old, and the wake alone is enough to empty the list.
TEST(RetryHistory, OldSleepIsDroppedAtTheWake) {
    Clocked c;
    c.history.recordSystemSleep(kStart);
    c.now = kStart + 86401s;
    c.history.recordSystemWake(c.now);
    EXPECT_TRUE(c.history.sleepPeriods().empty());
}

TEST(RetryHistory, ResetsEndTheRetrySpan) {
    Clocked c;
    for (int i = 0; i < 12; ++i) c.history.recordFailure(kCrashError, c.now);
    // A partial reset trims both the count and the records from 12 to 10 and forgets when the
    // retries began.
    c.history.partialResetAfterWake();
    EXPECT_EQ(c.history.totalAttempts(), 10);
    EXPECT_EQ(c.history.failureRecords().size(), 10u);
    EXPECT_FALSE(c.history.firstAttemptTime());
    // Without a first attempt time the span has no start, so an hour on the clock adds nothing to
    // it.
    c.now += 1h;
    EXPECT_EQ(c.history.totalRetryDuration(), 0);  // nothing failed since

    c.history.recordFailure(kCrashError, c.now);
    c.history.reset();
    EXPECT_EQ(c.history.totalAttempts(), 0);
    EXPECT_TRUE(c.history.lastError());
    // The full reset zeroes the count but leaves the records and the last error: 10 kept by the
    // partial reset plus the one recorded after it.
    EXPECT_EQ(c.history.failureRecords().size(), 11u);
    EXPECT_EQ(c.history.debugSummary().firstAttemptTime, "nil");
}

TEST(RetryHistory, ForceClearRecordsTheOpenSleep) {
    Clocked c;
    // With no sleep open there is nothing to close, so no empty period may appear in the list.
    c.history.forceClearSleepState();
    EXPECT_TRUE(c.history.sleepPeriods().empty());
    c.history.recordSystemSleep(kStart);
    // forceClearSleepState takes no time, so the end of the period comes from the clock: moving it
    // 4000 s gives the duration checked below.
    c.now = kStart + 4000s;
    c.history.forceClearSleepState();
    ASSERT_EQ(c.history.sleepPeriods().size(), 1u);
    EXPECT_DOUBLE_EQ(c.history.sleepPeriods()[0].duration, 4000.0);
    EXPECT_FALSE(c.history.isCurrentlySleeping());
}

// Crashes count for five minutes whatever happens between them; a process counts once; a clear
// forgets them, also those reported afterwards with an earlier date (a supervisor's record).
TEST(CrashWindow, CountsWithinItsWindowOncePerProcess) {
    kv::app::CrashWindow window;
    window.record(kStart, 100);
    window.record(kStart + 2s, 100);  // the same process, from the supervisor's records
    // Without a process number the crash counts on its own. With process 100 at 0 s and process
    // 101 at 299 s that makes three.
    window.record(kStart + 1s);
    window.record(kStart + 299s, 101);
    EXPECT_EQ(window.count(kStart + 299s), 3);
    window.record(kStart + 100s, 99);  // a record that arrives late, dated earlier
    EXPECT_EQ(window.count(kStart + 299s), 4);
    // An age of exactly 300 s is already outside. The repeat at 2 s did not renew process 100, or
    // it would still count here.
    EXPECT_EQ(window.count(kStart + 300s), 3);  // the first one is five minutes old
    // The crash at 1 s has now aged out too, which leaves those at 100 s and 299 s.
    EXPECT_EQ(window.count(kStart + 302s), 2);
    window.clear(kStart + 310s);
    EXPECT_EQ(window.count(kStart + 310s), 0);
    window.record(kStart + 305s, 102);
    EXPECT_EQ(window.count(kStart + 311s), 0);
    // Process 102 was turned away above for its date, and that must not mark it as already
    // counted: a crash dated after the clear still counts.
    window.record(kStart + 312s, 102);
    EXPECT_EQ(window.count(kStart + 312s), 1);
    // A loop of thousands keeps only the newest crashes.
    for (int i = 0; i < 5000; ++i) window.record(kStart + 320s + std::chrono::milliseconds(i), 1000 + i);
    // The 5000 crashes have different process numbers and lie between 320 s and 325 s, all inside
    // the window at 330 s, so only the cap can limit the count.
    EXPECT_EQ(window.count(kStart + 330s), static_cast<std::int64_t>(kv::app::CrashWindow::maxRecords));
}

TEST(Backoff, CurvesAndSteps) {
    using kv::app::Backoff;
    // The wait is base * multiplier^(attempt - 1) * jitter: attempt 11 gives 2^10 = 1024, and
    // attempt 3 with jitter 1.5 gives 4 * 1.5 = 6.
    const Backoff uncapped = Backoff::exponential(1.0, 2.0);
    // Each pair holds the last attempt it covers and its wait: attempts up to 2 wait 2, 3 to 5
    // wait 5, 6 to 10 wait 10, and later ones wait the final 30.
    const Backoff steps = Backoff::stepped({{2, 2.0}, {5, 5.0}, {10, 10.0}}, 30.0);
    struct Case {
        const Backoff* backoff;
        std::int64_t attempt;
        double jitter;
        double expected;
    };
    // Attempt 0 (before the first try) waits base / multiplier; a table takes no jitter.
    const std::vector<Case> cases{
        {&uncapped, 1, 1.0, 1.0}, {&uncapped, 0, 1.0, 0.5}, {&uncapped, 11, 1.0, 1024.0},
        {&uncapped, 3, 1.5, 6.0}, {&steps, 1, 1.0, 2.0},    {&steps, 2, 1.0, 2.0},
        {&steps, 3, 1.0, 5.0},    {&steps, 10, 1.2, 10.0},  {&steps, 11, 1.0, 30.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(c.backoff->delay(c.attempt, c.jitter), c.expected) << c.attempt;
    }
}

TEST(Backoff, JitterExtremesAndTheCap) {
    RestartSettings settings;
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 1, 0.8), 1.6);
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 1, 1.2), 2.4);
    // The default settings start at 2 and grow by 1.5, so attempt 3 waits 2 * 1.5 * 1.5 = 4.5
    // before the jitter and 5.4 after it. Changed defaults would break these numbers.
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 3, 1.2), 5.4);
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 20, 1.2), 300.0);  // capped after the jitter
    // A multiplier of 1 makes the curve flat, so attempt 7 waits as long as attempt 1.
    settings.backoffMultiplier = 1.0;
    EXPECT_DOUBLE_EQ(kv::app::backoffDelay(settings, 7, 1.0), 2.0);
    // The fixed seed repeats the generator's sequence on each run, so a draw out of range can be
    // reproduced.
    std::mt19937_64 generator(1);
    for (int i = 0; i < 1000; ++i) {
        const double j = kv::app::drawJitter(generator);
        EXPECT_GE(j, 0.8);
        EXPECT_LE(j, 1.2);
    }
}

}  // namespace

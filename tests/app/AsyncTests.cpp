/*
 * Checks how coroutine results, exceptions and cancellation reach those who await them, with a
 * manually advanced clock in place of real waiting. Small coroutines supply the cases: one
 * finishes at once, one throws, one awaits many steps in a row and one sleeps until its time or
 * its cancellation comes. The Job tests start the sleeper, attach joiners, then advance the clock
 * or cancel, and drain the posted calls before they look at what the joiners got.
 */
#include "platform/qt/Async.hpp"

#include "support/AppEventLoop.hpp"
#include "tests/support/ManualScheduler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace kv::task;

namespace {

Async<int> twice(int value) { co_return value * 2; }

// The co_return is never reached, but it makes this function a coroutine; without it the exception
// would leave the call itself instead of travelling to the co_await.
Async<int> failing() {
    throw std::runtime_error("broken");
    co_return 0;
}

Async<int> sum(int count) {
    int total = 0;
    for (int i = 0; i < count; ++i) {
        auto step = twice(1);
        total += co_await step;
    }
    co_return total;
}

Async<std::string> sleepy(ManualScheduler& time, CancellationToken token, std::string result) {
    auto wait = sleep(10s, token, time);
    // A false result means the wait was cancelled. Throwing here turns it into the
    // CancellationError that the joiners catch.
    if (!co_await wait) throw CancellationError();
    co_return result;
}

// A delivered call may post another one, so the queue is drained several times rather than once.
void settle() {
    for (int i = 0; i < 16; ++i) kv::testing::drainPosted();
}

}  // namespace

TEST(Async, ValuesAndErrorsReachTheAwaiter) {
    std::optional<int> value;
    std::string error;
    auto body = [](std::optional<int>& v, std::string& e) -> Task {
        // Each of the 1000 steps adds 2, which gives the 2000 expected below.
        auto ok = sum(1000);  // every step completes without suspending
        v = co_await ok;
        try {
            auto bad = failing();
            co_await bad;
        } catch (const std::runtime_error& ex) {
            e = ex.what();
        }
    };
    body(value, error);
    EXPECT_EQ(value, 2000);
    EXPECT_EQ(error, "broken");
}

TEST(Job, JoinersShareTheOutcome) {
    ManualScheduler time;
    CancellationSource source;
    auto job = start(sleepy(time, source.token(), "done"), source);
    std::vector<std::string> heard;
    // The job is taken by value, so the suspended coroutine keeps its own handle in its frame.
    auto joiner = [](Job<std::string> j, std::vector<std::string>& out) -> Task {
        auto joined = j.join();
        out.push_back(co_await joined);
    };
    joiner(job, heard);
    joiner(job, heard);
    EXPECT_FALSE(job.isDone());
    time.advance(10s);
    settle();
    EXPECT_TRUE(job.isDone());
    EXPECT_EQ(heard, (std::vector<std::string>{"done", "done"}));
    joiner(job, heard);  // a finished job answers at once
    EXPECT_EQ(heard.size(), 3u);
}

TEST(Job, CancelEndsTheBodyAtItsWaitAndEveryJoinerSeesIt) {
    ManualScheduler time;
    CancellationSource source;
    auto job = start(sleepy(time, source.token(), "never"), source);
    int cancelled = 0;
    auto joiner = [](Job<std::string> j, int& count) -> Task {
        try {
            auto joined = j.join();
            co_await joined;
        } catch (const CancellationError&) {
            ++count;
        }
    };
    joiner(job, cancelled);
    joiner(job, cancelled);
    // The clock is not advanced here: the cancellation alone has to end the ten-second wait.
    job.cancel();
    EXPECT_TRUE(job.isCancelled());
    settle();
    EXPECT_EQ(cancelled, 2);
    EXPECT_EQ(time.pendingCount(), 0u) << "the cancelled wait dropped its timer";
}

// Coroutines waiting on the extension's scheduler: when they resume, what a cancellation
// answers, and a scheduler that goes before the waiter's loop.

#include "extension/core/TimerScheduler.hpp"
#include "tests/extension/ExtensionTestSupport.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>

namespace {

using namespace std::chrono_literals;
using kv::ext::TimerScheduler;
using kv::ext::waitOn;
using kv::testing::ManualScheduler;

/// One wait on a scheduler, run on the test's loop; its answer once it has one.
struct Waiter {
    std::optional<bool> answer;
    std::shared_ptr<TimerScheduler::Timer> handle;
    asio::cancellation_signal signal;
};

class SchedulerWait : public ::testing::Test {
protected:
    Waiter& wait(TimerScheduler& scheduler, kv::Clock::Duration delay) {
        auto& w = waiters.emplace_back();
        asio::co_spawn(
            *io,
            [&scheduler, delay, &w]() -> asio::awaitable<void> { w.answer = co_await waitOn(scheduler, delay, &w.handle); },
            asio::bind_cancellation_slot(w.signal.slot(), asio::detached));
        return w;
    }
    void drain() {
        io->restart();
        io->poll();
    }

    std::list<Waiter> waiters;  // outlives the loop, whose end ends the waits still parked
    std::optional<asio::io_context> io{std::in_place};
};

TEST_F(SchedulerWait, EndsWhenItsTimeHasPassedOrWhenCancelled) {
    ManualScheduler scheduler;
    auto& timed = wait(scheduler, 10s);
    auto& byHandle = wait(scheduler, 10s);
    auto& byCoroutine = wait(scheduler, 10s);
    drain();
    EXPECT_EQ(scheduler.pendingTimers(), 3u);

    scheduler.advance(10s - 1ms);
    drain();
    EXPECT_FALSE(timed.answer) << "resumed before its time";

    byHandle.handle->cancel();
    byCoroutine.signal.emit(asio::cancellation_type::terminal);
    scheduler.runPending();
    drain();
    EXPECT_EQ(byHandle.answer, false);
    EXPECT_EQ(byCoroutine.answer, false);
    EXPECT_EQ(scheduler.pendingTimers(), 1u) << "a cancelled wait leaves its timer behind";

    scheduler.advance(1ms);
    EXPECT_FALSE(timed.answer) << "resumed on the scheduler's thread, not on its own executor";
    drain();
    EXPECT_EQ(timed.answer, true);
}

TEST_F(SchedulerWait, EitherTheSchedulerOrTheLoopMayGoFirst) {
    auto early = std::make_unique<ManualScheduler>();
    ManualScheduler late;
    auto& first = wait(*early, 1s);
    auto& second = wait(late, 1s);
    drain();
    early.reset();
    drain();
    io.reset();  // ends both parked waits here
    late.advance(1s);  // the timer then finds no one to wake
    EXPECT_FALSE(first.answer);
    EXPECT_FALSE(second.answer);
}

}  // namespace

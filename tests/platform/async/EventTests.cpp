#include "platform/async/Event.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/async/UseTuple.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/Wait.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using kv::async::Event;

namespace {

/// Starts `body` on the loop as a coroutine; `done` is set when it returns.
template <class Body>
void startWaiter(asio::io_context& io, bool& done, Body body) {
    asio::co_spawn(
        io,
        [body, &done]() mutable -> asio::awaitable<void> {
            co_await body();
            done = true;
        },
        asio::detached);
}

/// Runs the loop until `done()` holds (true), or for at most the test's wait (false). A wait
/// that the event ends at once still passes through the loop's timer queue.
template <class Done>
bool runUntil(asio::io_context& io, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + kv::testing::kWait;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        io.restart();  // a loop that ran out of work stops
        io.run_one_for(10ms);
    }
    return done();
}

/// Runs what is ready now.
void pollReady(asio::io_context& io) {
    io.restart();
    io.poll();
}

}  // namespace

TEST(AsyncEvent, SetWakesEveryWaiterAndLaterWaitsEndAtOnceUntilReset) {
    asio::io_context io;
    Event event(io.get_executor());
    bool first = false, second = false;
    startWaiter(io, first, [&]() -> asio::awaitable<void> { co_await event.wait(); });
    startWaiter(io, second, [&]() -> asio::awaitable<void> { co_await event.wait(); });
    pollReady(io);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);

    event.set();
    EXPECT_TRUE(runUntil(io, [&] { return first && second; }));

    // Set stays set: a new wait, of either kind, ends at once.
    bool late = false;
    std::error_code lateCode = asio::error::operation_aborted;
    startWaiter(io, late, [&]() -> asio::awaitable<void> {
        co_await event.wait();
        auto [ec] = co_await event.asyncWait(kv::async::useTuple);
        lateCode = ec;
    });
    EXPECT_TRUE(runUntil(io, [&] { return late; }));
    EXPECT_FALSE(lateCode);

    // After reset a wait parks again.
    event.reset();
    EXPECT_FALSE(event.isSet());
    bool afterReset = false;
    startWaiter(io, afterReset, [&]() -> asio::awaitable<void> { co_await event.wait(); });
    pollReady(io);
    EXPECT_FALSE(afterReset);
    event.set();
    EXPECT_TRUE(runUntil(io, [&] { return afterReset; }));
}

TEST(AsyncEvent, NotifyWakesThePresentWaitersOnlyAndLeavesTheFlagUnset) {
    asio::io_context io;
    Event event(io.get_executor());
    int wakeUps = 0;
    bool looked = false, waiting = false;
    // One wake-up per asyncWait: the caller looks again.
    startWaiter(io, looked, [&]() -> asio::awaitable<void> {
        (void)co_await event.asyncWait(kv::async::useTuple);
        ++wakeUps;
    });
    // wait() ends only on set: a notification alone does not end it.
    startWaiter(io, waiting, [&]() -> asio::awaitable<void> { co_await event.wait(); });
    pollReady(io);
    event.notifyAll();
    EXPECT_TRUE(runUntil(io, [&] { return looked; }));
    pollReady(io);
    EXPECT_EQ(wakeUps, 1);
    EXPECT_FALSE(event.isSet());
    EXPECT_FALSE(waiting);

    // A wait begun after the notification parks.
    bool next = false;
    startWaiter(io, next, [&]() -> asio::awaitable<void> { (void)co_await event.asyncWait(kv::async::useTuple); });
    pollReady(io);
    EXPECT_FALSE(next);
    event.set();
    EXPECT_TRUE(runUntil(io, [&] { return next && waiting; }));
}

TEST(AsyncEvent, ACancelledWaitEnds) {
    asio::io_context io;
    Event event(io.get_executor());
    bool done = false;
    std::optional<bool> finished;
    startWaiter(io, done, [&]() -> asio::awaitable<void> {
        auto waiting = event.wait();
        finished = co_await kv::async::withTimeout(std::move(waiting), 20ms);
    });
    EXPECT_TRUE(runUntil(io, [&] { return done; }));
    EXPECT_EQ(finished, false);
    EXPECT_FALSE(event.isSet());
}

TEST(EventLoopThread, RunsOnItsNamedThreadAndThrowingHandlersAreLoggedOnceASecondWithoutEndingTheLoop) {
    kv::testing::LogCapture log{kv::log::Logger::named("ipc"), kv::log::Level::error};
    kv::async::EventLoopThread thread("kv-test-loop");
    for (int i = 0; i < 3; ++i) asio::post(thread.context(), [] { throw std::runtime_error("handler failure"); });
    std::promise<std::string> name;
    asio::post(thread.executor(), [&] {
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name.set_value(thread.isCurrentThread() ? buffer : "another thread");
    });
    auto answer = name.get_future();
    ASSERT_EQ(answer.wait_for(kv::testing::kWait), std::future_status::ready);
    EXPECT_EQ(answer.get(), "kv-test-loop");
    EXPECT_FALSE(thread.isCurrentThread());
    // Three failures within the second: one line.
    EXPECT_EQ(log.count("a handler on the kv-test-loop thread failed: handler failure"), 1);
}

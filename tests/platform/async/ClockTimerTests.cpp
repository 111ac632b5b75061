// The timer on the program's clock: on a clock moved by hand it ends exactly when the clock
// passes its time, and behaves as asio's steady timer does (cancellation, a new expiry, a time
// already passed); the deadline race ends at the clock's time too.

#include "platform/async/ClockTimer.hpp"
#include "platform/async/Event.hpp"
#include "platform/async/Timeout.hpp"
#include "tests/support/Clocks.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <system_error>
#include <vector>

using namespace std::chrono_literals;
using kv::async::ClockTimer;
using kv::testing::ManualClock;

namespace {

/// Runs what is ready; the loop may have run out of work before.
void poll(asio::io_context& io) {
    io.restart();
    io.poll();
}

/// The ends of the waits started on a timer, in order.
struct Waits {
    std::vector<std::error_code> ended;
    void start(ClockTimer& timer) {
        timer.async_wait([this](std::error_code ec) { ended.push_back(ec); });
    }
};

TEST(ClockTimer, OnAClockMovedByHandItEndsWhenTheClockPassesItsTime) {
    asio::io_context io;
    ManualClock clock;
    ClockTimer timer(asio::make_strand(io), clock);
    Waits waits;

    timer.expires_after(100ms);
    waits.start(timer);
    clock.advance(99ms);
    poll(io);
    EXPECT_TRUE(waits.ended.empty()) << "ended before its time";
    clock.advance(1ms);
    poll(io);
    ASSERT_EQ(waits.ended.size(), 1u);
    EXPECT_FALSE(waits.ended[0]);
    EXPECT_EQ(clock.alarmsSet(), 0u);

    // Once passed, a wait ends at once; a new expiry cancels the wait in flight.
    waits.start(timer);
    poll(io);
    ASSERT_EQ(waits.ended.size(), 2u);
    EXPECT_FALSE(waits.ended[1]);
    timer.expires_after(50ms);
    waits.start(timer);
    timer.expires_after(80ms);
    waits.start(timer);
    clock.advance(50ms);
    poll(io);
    ASSERT_EQ(waits.ended.size(), 3u);
    EXPECT_EQ(waits.ended[2], asio::error::operation_aborted);
    clock.advance(30ms);
    poll(io);
    ASSERT_EQ(waits.ended.size(), 4u);
    EXPECT_FALSE(waits.ended[3]);

    // Cancelled: the wait ends aborted and the clock's alarm is gone.
    timer.expires_after(10ms);
    waits.start(timer);
    timer.cancel();
    EXPECT_EQ(clock.alarmsSet(), 0u);
    clock.advance(1s);
    poll(io);
    ASSERT_EQ(waits.ended.size(), 5u);
    EXPECT_EQ(waits.ended[4], asio::error::operation_aborted);

    // A time that has already passed when it is set.
    timer.expires_at(clock.now() - 1s);
    waits.start(timer);
    poll(io);
    ASSERT_EQ(waits.ended.size(), 6u);
    EXPECT_FALSE(waits.ended[5]);
}

TEST(ClockTimer, ADeadlineRaceEndsAtTheClocksTime) {
    struct Case {
        const char* name;
        bool manual;
        bool operationEnds;
    };
    const Case cases[] = {
        {"moved by hand: the deadline first", true, false},
        {"moved by hand: the operation first", true, true},
        {"the system's clock: the deadline first", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        ManualClock manual;
        const kv::Clock& clock = c.manual ? static_cast<const kv::Clock&>(manual) : kv::testing::systemClock();
        kv::async::Event done(io.get_executor());
        std::optional<bool> finished;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                finished = co_await kv::async::withDeadline(done.wait(), clock, clock.now() + 20ms);
            },
            asio::detached);
        poll(io);
        if (c.manual) {
            ASSERT_EQ(manual.alarmsSet(), 1u);
            manual.advance(19ms);
            poll(io);
            EXPECT_FALSE(finished);
        }
        if (c.operationEnds) done.set();
        if (c.manual) manual.advance(1ms);
        io.restart();
        io.run();
        ASSERT_TRUE(finished.has_value());
        EXPECT_EQ(*finished, c.operationEnds);
        EXPECT_EQ(manual.alarmsSet(), 0u);
    }
}

}  // namespace

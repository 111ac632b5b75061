#pragma once
// A flag that work on one executor waits on: set() wakes every waiter and later waits end at
// once; reset() makes waits park again; notifyAll() wakes the present waiters without setting
// the flag (a "look again"). Use it from one thread or strand.
//
//   co_await stopped.wait();                                   // until set, or cancelled
//   auto [ec] = co_await changed.asyncWait(useTuple);          // one wake-up: set, notify, cancel
//
// Built on a steady timer that never expires by itself: set() moves its expiry to the past.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace kv::async {

class Event {
public:
    explicit Event(asio::any_io_executor executor)
        : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void set() {
        isSet_ = true;
        timer_.expires_at(asio::steady_timer::time_point{});  // long past: wakes the waiters, later waits end at once
    }
    void reset() {
        isSet_ = false;
        timer_.expires_at(asio::steady_timer::time_point::max());
    }
    bool isSet() const { return isSet_; }
    /// Wakes the present waiters; the flag stays as it is.
    void notifyAll() { timer_.cancel(); }

    /// One wake-up: completes with an error_code when the event is set, notified or the
    /// wait cancelled (operation_aborted for all but a wait begun after set()). Callers look
    /// again at what they wait for.
    template <class Token>
    auto asyncWait(Token&& token) {
        return timer_.async_wait(std::forward<Token>(token));
    }

    /// Ends when the event is set or the waiting coroutine is cancelled.
    asio::awaitable<void> wait() {
        while (!isSet_) {
            auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            (void)ec;
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return;
        }
    }

private:
    asio::steady_timer timer_;
    bool isSet_ = false;
};

}  // namespace kv::async

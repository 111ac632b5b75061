#pragma once
// The one time-out race for asio coroutines.
//
//   std::optional<T> r = co_await kv::async::withTimeout(op(), 2s);   // empty: timed out
//   std::optional<T> d = co_await kv::async::withDeadline(op(), clock, due);   // on the program's clock
//   bool finished     = co_await kv::async::withTimeout(voidOp(), 2s);
//   std::optional<T> a = co_await kv::async::withTimeout<T>(
//       [&](std::function<void(T)> answer) { callbackStyleCall(answer); }, 2s);
//   kv::async::withTimeout<T>(strand, [&](auto answer) { callbackStyleCall(answer); }, 2s,
//                             [](std::optional<T> a) { ... }, "the call", logger);   // no coroutine
//
// The operation and a steady timer run side by side on the caller's executor; whichever
// ends first cancels the other, and both have ended when the race returns. An exception
// of the operation (including its cancellation from outside) passes through at once; it
// never turns into a time-out.
//
// More than one operation: firstOf races them (the first to end wins, the others are
// cancelled), and withTimeout bounds the whole race:
//
//   auto first = co_await kv::async::withTimeout(kv::async::firstOf(ready(), ended(), stop()), 20s);
//   if (!first) ...                 // timed out
//   else if (first->index() == 1)   // ended() won; std::get<1>(*first) is its result
//
// A time-out is never a timer branch of firstOf: withTimeout is the one timer race.

#include "platform/async/ClockTimer.hpp"
#include "platform/async/Spawn.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace kv::async {

namespace detail {

/// The operation's outcome as a value, so that `||` (which waits for the first
/// *successful* branch) ends as soon as the operation ends, whether it failed or not.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
    Outcome<T> outcome;
    try {
        outcome.value.emplace(co_await std::move(op));
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

inline asio::awaitable<Outcome<bool>> capture(asio::awaitable<void> op) {
    Outcome<bool> outcome;
    try {
        co_await std::move(op);
        outcome.value = true;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

/// Neither side throws to end the race: the timer reports its cancellation as an error code,
/// so the usual case (the operation first) costs no exception. The timer is set.
template <class T, class Timer>
asio::awaitable<std::optional<T>> race(asio::awaitable<Outcome<T>> op, Timer& timer) {
    auto executor = co_await asio::this_coro::executor;
    auto [order, spawnError, outcome, expiry] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(executor, std::move(op), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The timer ran out first (not cancelled from outside): the operation was cancelled.
    if (order[0] == 1 && !expiry) co_return std::nullopt;
    if (spawnError) std::rethrow_exception(spawnError);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(outcome.value);
}

/// A callback-style call as an operation the race can cancel: its answer (from any thread;
/// once, later ones are dropped) resumes the caller on its executor; cancelled, it throws
/// operation_aborted and an answer after that is dropped.
template <class T>
asio::awaitable<T> answerOf(std::function<void(std::function<void(T)>)> start) {
    auto executor = co_await asio::this_coro::executor;
    auto answer = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code, std::optional<T>)>(
        [&](auto handler) {
            using Handler = decltype(handler);
            struct State {
                explicit State(Handler h) : handler(std::move(h)) {}
                Handler handler;
                bool done = false;
            };
            auto state = std::make_shared<State>(std::move(handler));
            auto slot = asio::get_associated_cancellation_slot(state->handler);
            if (slot.is_connected())
                // Completes in a later turn: the handler clears the slot, which holds this lambda.
                slot.assign([executor, state](asio::cancellation_type) {
                    asio::post(executor, [state] {
                        if (std::exchange(state->done, true)) return;
                        std::move(state->handler)(asio::error::operation_aborted, std::nullopt);
                    });
                });
            start([executor, state](T value) {
                asio::post(executor, [state, value = std::move(value)]() mutable {
                    if (std::exchange(state->done, true)) return;
                    auto slot = asio::get_associated_cancellation_slot(state->handler);
                    if (slot.is_connected()) slot.clear();
                    std::move(state->handler)(std::error_code(), std::move(value));
                });
            });
        },
        asio::use_awaitable);
    co_return std::move(*answer);
}

/// An answer that may come before anyone waits for it: kept until `listen`, then handed on.
/// Only the first answer counts. Thread-safe.
template <class T>
class EarlyAnswer {
public:
    void answer(T value) {
        std::function<void(T)> listener;
        {
            std::lock_guard lock(mutex_);
            if (std::exchange(answered_, true)) return;
            if (!listener_) {
                value_.emplace(std::move(value));
                return;
            }
            listener = std::move(listener_);
        }
        listener(std::move(value));
    }

    void listen(std::function<void(T)> listener) {
        std::optional<T> value;
        {
            std::lock_guard lock(mutex_);
            if (!value_) {
                listener_ = std::move(listener);
                return;
            }
            value = std::exchange(value_, std::nullopt);
        }
        listener(std::move(*value));
    }

    /// Nobody waits any more: a later answer is dropped here.
    void close() {
        std::lock_guard lock(mutex_);
        answered_ = true;
        value_.reset();
        listener_ = nullptr;
    }

private:
    std::mutex mutex_;
    bool answered_ = false;
    std::optional<T> value_;
    std::function<void(T)> listener_;
};

}  // namespace detail

/// `op`'s result, or nothing when `timeout` passed first (`op` is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> withTimeout(asio::awaitable<T> op, std::chrono::steady_clock::duration timeout) {
    auto captured = detail::capture(std::move(op));
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    co_return co_await detail::race(std::move(captured), timer);
}

/// For an operation without a result: true when it finished, false when it timed out.
inline asio::awaitable<bool> withTimeout(asio::awaitable<void> op, std::chrono::steady_clock::duration timeout) {
    auto captured = detail::capture(std::move(op));
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto finished = co_await detail::race(std::move(captured), timer);
    co_return finished.has_value();
}

/// The same, with `deadline` on `clock`: for a bound that is the behaviour (a test moves the
/// clock past it) rather than a safety net.
template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> op, const kv::Clock& clock,
                                               kv::MonotonicTime deadline) {
    auto captured = detail::capture(std::move(op));
    ClockTimer timer(co_await asio::this_coro::executor, clock);
    timer.expires_at(deadline);
    co_return co_await detail::race(std::move(captured), timer);
}

inline asio::awaitable<bool> withDeadline(asio::awaitable<void> op, const kv::Clock& clock,
                                          kv::MonotonicTime deadline) {
    auto captured = detail::capture(std::move(op));
    ClockTimer timer(co_await asio::this_coro::executor, clock);
    timer.expires_at(deadline);
    auto finished = co_await detail::race(std::move(captured), timer);
    co_return finished.has_value();
}

/// For a callback-style call: `start` makes it, handing on the function that takes its
/// answer. The answer, or nothing when `timeout` passed first (a later answer is dropped).
template <class T>
asio::awaitable<std::optional<T>> withTimeout(std::function<void(std::function<void(T)>)> start,
                                              std::chrono::steady_clock::duration timeout) {
    co_return co_await withTimeout(detail::answerOf<T>(std::move(start)), timeout);
}

namespace detail {
template <class T>
asio::awaitable<void> answerWithin(std::shared_ptr<EarlyAnswer<T>> early, std::chrono::steady_clock::duration timeout,
                                   std::function<void(std::optional<T>)> done) {
    std::function<void(std::function<void(T)>)> listen = [early](std::function<void(T)> answer) {
        early->listen(std::move(answer));
    };
    auto answer = co_await withTimeout<T>(std::move(listen), timeout);
    early->close();
    done(std::move(answer));
}
}  // namespace detail

/// For a callback-style call that must be made at once, in the caller's turn (while the state
/// it relies on holds): `start` runs before this returns. `done` runs once on `executor` with
/// the answer, or with nothing when `timeout` passed first (a later answer is dropped); an
/// exception from it is logged to `logger` under `label`.
template <class T, class Executor>
void withTimeout(const Executor& executor, std::function<void(std::function<void(T)>)> start,
                 std::chrono::steady_clock::duration timeout, std::function<void(std::optional<T>)> done,
                 std::string_view label, kv::log::Logger& logger) {
    auto early = std::make_shared<detail::EarlyAnswer<T>>();
    start([early](T value) { early->answer(std::move(value)); });
    spawn(executor, detail::answerWithin<T>(early, timeout, std::move(done)), label, logger);
}

namespace detail {

template <class T>
using FirstResult = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

/// One branch of firstOf: its result at index I of the race's variant, or its exception.
template <std::size_t I, class V, class T>
asio::awaitable<Outcome<V>> branch(asio::awaitable<T> op) {
    Outcome<V> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            outcome.value.emplace(std::in_place_index<I>);
        } else {
            auto result = co_await std::move(op);
            outcome.value.emplace(std::in_place_index<I>, std::move(result));
        }
    } catch (...) {
        outcome.error = std::current_exception();
    }
    co_return outcome;
}

template <class V, class... T, std::size_t... I>
asio::awaitable<V> first(std::index_sequence<I...>, asio::awaitable<T>... ops) {
    auto executor = co_await asio::this_coro::executor;
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, branch<I, V>(std::move(ops)), asio::experimental::deferred)...);
    auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // (order, spawn error 0, outcome 0, spawn error 1, outcome 1, ...)
    auto results = co_await std::move(waiting);
    const std::size_t winner = std::get<0>(results)[0];
    std::exception_ptr spawnError;
    Outcome<V> outcome;
    auto take = [&](auto index) {
        constexpr std::size_t J = decltype(index)::value;
        if (J != winner) return;
        spawnError = std::get<1 + 2 * J>(results);
        outcome = std::move(std::get<2 + 2 * J>(results));
    };
    (take(std::integral_constant<std::size_t, I>{}), ...);
    if (spawnError) std::rethrow_exception(spawnError);
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

}  // namespace detail

/// Runs `ops` side by side on the caller's executor: the first to end wins and the others
/// are cancelled; all have ended when it returns. The winner's index is the variant's
/// index, its result the alternative (std::monostate for an operation without one). An
/// exception of the winner passes through.
template <class... T>
asio::awaitable<std::variant<detail::FirstResult<T>...>> firstOf(asio::awaitable<T>... ops) {
    static_assert(sizeof...(T) >= 2, "a race needs two operations");
    using Winner = std::variant<detail::FirstResult<T>...>;
    auto race = detail::first<Winner>(std::index_sequence_for<T...>{}, std::move(ops)...);
    co_return co_await std::move(race);
}

}  // namespace kv::async

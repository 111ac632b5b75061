#pragma once
// Timers and deferred work of the extension's service objects. The runtime gives them the
// scheduler on its main event loop; tests drive the same objects with a manual clock.

#include "platform/base/Clock.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kv::ext {

class TimerScheduler {
public:
    using Clock = std::chrono::steady_clock;

    /// A pending timer. cancel() makes its callback run soon with `cancelled` true,
    /// unless it has already run.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };

    virtual ~TimerScheduler() = default;

    /// Monotonic time for durations and timed modes.
    virtual Clock::time_point now() const = 0;
    /// Wall-clock time for dates shown to people.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    /// Runs `fn` soon on the scheduler's thread.
    virtual void post(std::function<void()> fn) = 0;
    /// Runs `fn(false)` once `delay` has passed, or `fn(true)` after cancel().
    virtual std::shared_ptr<Timer> after(Clock::duration delay, std::function<void(bool cancelled)> fn) = 0;
};

/// Waits `delay` on `scheduler`, then resumes on the caller's executor: true once the time has
/// passed, false when the wait was cancelled, through `handle` (set when the wait starts, and
/// touched on the caller's executor) or by cancelling the waiting coroutine.
asio::awaitable<bool> waitOn(TimerScheduler& scheduler, TimerScheduler::Clock::duration delay,
                             std::shared_ptr<TimerScheduler::Timer>* handle = nullptr);

/// Timers on an asio io_context (which wait on the steady clock); time read from the program's clock.
class AsioScheduler final : public TimerScheduler {
public:
    AsioScheduler(asio::io_context& io, const kv::Clock& clock) : io_(io), clock_(clock) {}

    Clock::time_point now() const override { return clock_.now(); }
    std::chrono::system_clock::time_point wallNow() const override { return clock_.wallNow(); }
    void post(std::function<void()> fn) override;
    std::shared_ptr<Timer> after(Clock::duration delay, std::function<void(bool cancelled)> fn) override;

    asio::io_context& context() { return io_; }

private:
    asio::io_context& io_;
    const kv::Clock& clock_;
};

}  // namespace kv::ext

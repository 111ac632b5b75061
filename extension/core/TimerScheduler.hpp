#pragma once
// Timers and deferred work of the extension's service objects. The runtime gives them the
// scheduler on its main event loop; tests drive the same objects with a manual clock.

#include "platform/base/ClockTime.hpp"

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kv::ext {

class TimerScheduler {
public:
    /// A pending timer. cancel() makes its callback run soon with `cancelled` true,
    /// unless it has already run.
    class Timer {
    public:
        virtual ~Timer() = default;
        virtual void cancel() = 0;
    };

    virtual ~TimerScheduler() = default;

    /// The program's clock, on which the timers fall due.
    virtual const kv::Clock& clock() const = 0;
    /// The clock's monotonic time, for durations and timed modes.
    kv::MonotonicTime now() const;
    /// The clock's wall-clock time, for dates shown to people.
    kv::WallTime wallNow() const;
    /// Runs `fn` soon on the scheduler's thread.
    virtual void post(std::function<void()> fn) = 0;
    /// Runs `fn(false)` once `delay` has passed, or `fn(true)` after cancel().
    virtual std::shared_ptr<Timer> after(kv::ClockDuration delay, std::function<void(bool cancelled)> fn) = 0;
};

/// Waits `delay` on `scheduler`, then resumes on the caller's executor: true once the time has
/// passed, false when the wait was cancelled, through `handle` (set when the wait starts, and
/// touched on the caller's executor) or by cancelling the waiting coroutine.
asio::awaitable<bool> waitOn(TimerScheduler& scheduler, kv::ClockDuration delay,
                             std::shared_ptr<TimerScheduler::Timer>* handle = nullptr);

/// Timers on an asio io_context (which wait on the steady clock); time read from the program's clock.
class AsioScheduler final : public TimerScheduler {
public:
    AsioScheduler(asio::io_context& io, const kv::Clock& clock) : io_(io), clock_(clock) {}

    const kv::Clock& clock() const override { return clock_; }
    void post(std::function<void()> fn) override;
    std::shared_ptr<Timer> after(kv::ClockDuration delay, std::function<void(bool cancelled)> fn) override;

    asio::io_context& context() { return io_; }

private:
    asio::io_context& io_;
    const kv::Clock& clock_;
};

}  // namespace kv::ext

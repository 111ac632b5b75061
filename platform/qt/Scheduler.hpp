#pragma once
// Delayed calls on one thread's event loop, behind an interface so that tests
// can drive time by hand (tests/support/ManualScheduler.hpp).

#include "platform/base/ClockTime.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class QObject;

namespace kv::task {

class Scheduler;

/// A pending delayed call; destroying or cancelling it keeps the call from running.
/// Move-only; must be destroyed on the scheduler's thread; the scheduler outlives it.
class ScheduledCall {
public:
    ScheduledCall() = default;
    ScheduledCall(Scheduler* scheduler, std::uint64_t id) : scheduler_(scheduler), id_(id) {}
    ScheduledCall(ScheduledCall&& other) noexcept
        : scheduler_(std::exchange(other.scheduler_, nullptr)), id_(std::exchange(other.id_, 0)) {}
    ScheduledCall& operator=(ScheduledCall&& other) noexcept;
    ScheduledCall(const ScheduledCall&) = delete;
    ScheduledCall& operator=(const ScheduledCall&) = delete;
    ~ScheduledCall() { cancel(); }

    void cancel();

private:
    Scheduler* scheduler_ = nullptr;
    std::uint64_t id_ = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;

    /// The program's clock, on which the scheduler's calls fall due: deadlines of waiting work
    /// are measured on it, so that a test's manual clock drives them too.
    virtual const kv::Clock& clock() const = 0;
    /// The clock's monotonic time.
    kv::MonotonicTime now() const;
    /// The clock's wall-clock time, for dates shown to people.
    kv::WallTime wallNow() const;

    /// Runs `call` once after `delay` on the scheduler's thread unless the handle is
    /// cancelled or destroyed first. Call on the scheduler's thread.
    [[nodiscard]] ScheduledCall schedule(std::chrono::milliseconds delay, std::function<void()> call) {
        return ScheduledCall(this, start(delay, std::move(call)));
    }

protected:
    friend class ScheduledCall;
    virtual std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> call) = 0;
    /// Cancels a call that has not run; unknown or finished ids are ignored.
    virtual void stop(std::uint64_t id) = 0;
};

/// Scheduler on the Qt event loop of the thread that creates it (precise timers, which wait
/// on the system's monotonic clock); time read from the program's clock, which outlives it.
class QtScheduler final : public Scheduler {
public:
    explicit QtScheduler(const kv::Clock& clock);
    ~QtScheduler() override;
    QtScheduler(const QtScheduler&) = delete;
    QtScheduler& operator=(const QtScheduler&) = delete;

    const kv::Clock& clock() const override { return clock_; }
    /// Calls scheduled and not yet run or cancelled.
    std::size_t pendingCount() const;

protected:
    std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> call) override;
    void stop(std::uint64_t id) override;

private:
    class Host;
    const kv::Clock& clock_;
    std::unique_ptr<Host> host_;
};

}  // namespace kv::task

#pragma once
// Delayed calls on one thread's event loop, behind an interface so that tests
// can drive time by hand (tests/support/ManualScheduler.hpp).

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

    /// Monotonic time on the scheduler's clock, from an arbitrary origin. Deadlines of
    /// waiting work are measured on it, so that a test's manual clock drives them too.
    virtual std::chrono::milliseconds now() const = 0;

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

/// Scheduler on the Qt event loop of the thread that creates it (precise timers).
class QtScheduler final : public Scheduler {
public:
    QtScheduler();
    ~QtScheduler() override;
    QtScheduler(const QtScheduler&) = delete;
    QtScheduler& operator=(const QtScheduler&) = delete;

    std::chrono::milliseconds now() const override;
    /// Calls scheduled and not yet run or cancelled.
    std::size_t pendingCount() const;

protected:
    std::uint64_t start(std::chrono::milliseconds delay, std::function<void()> call) override;
    void stop(std::uint64_t id) override;

private:
    class Host;
    std::unique_ptr<Host> host_;
};

/// The scheduler of the GUI thread; created on first use, which must be on that thread
/// after the QCoreApplication exists. It lives for the rest of the process.
Scheduler& mainScheduler();

}  // namespace kv::task

#pragma once
// The clocks of tests: the system's, for code under test that needs real time, and one moved
// by hand, whose alarms drive the waits of the code under test (kv::async::ClockTimer and the
// manual schedulers, ManualScheduler.hpp and tests/extension/ExtensionTestSupport.hpp).

#include "platform/base/Clock.hpp"
#include "platform/base/ClockAlarm.hpp"
#include "platform/base/SystemClock.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace kv::testing {

/// The system's clocks, living for the whole test program.
inline const kv::Clock& systemClock() { return kv::systemClock(); }

/// A clock whose wall time is a value the test sets (kept while the clock is read), for code
/// that dates what it records; its monotonic time moves with that value.
class WallAt final : public kv::Clock {
public:
    explicit WallAt(const Wall& wall) : wall_(wall) {}
    Monotonic now() const override { return Monotonic(std::chrono::duration_cast<Duration>(wall_.time_since_epoch())); }
    Wall wallNow() const override { return wall_; }

private:
    const Wall& wall_;
};

/// Time that moves only when a test moves it. The wall time moves with the monotonic time, and
/// alone when shifted.
/// Read and set alarms from any thread; move it from the test's.
class ManualClock final : public kv::Clock {
public:
    explicit ManualClock(Monotonic start = Monotonic{}, Wall wallStart = Wall{})
        : start_(start), wallStart_(wallStart), now_(start) {}
    ~ManualClock() override {
        decltype(State::alarms) dropped;  // destroyed outside the lock
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->alarms);
    }
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Monotonic now() const override { return now_.load(); }
    Wall wallNow() const override {
        return wallStart_ + wallShift_.load() + std::chrono::duration_cast<Wall::duration>(now() - start_);
    }
    /// Moves the wall clock alone, either way, as when the date is set.
    void shiftWall(Wall::duration by) { wallShift_.store(wallShift_.load() + by); }

    std::unique_ptr<Alarm> alarm(Monotonic due, std::function<void()> ring) const override {
        {
            std::lock_guard lock(state_->mutex);
            if (due > now_.load()) {
                const auto id = state_->nextId++;
                state_->alarms.emplace(std::make_pair(due, id), std::move(ring));
                state_->changed.notify_all();
                return std::make_unique<Set>(state_, due, id);
            }
        }
        ring();
        return std::make_unique<Set>(state_, due, 0);
    }

    /// Moves the time forward by `by` (to the nearest tick), ringing the alarms due on the way in
    /// order of their times (the time reads each one's while it rings).
    template <class Rep, class Period>
    void advance(std::chrono::duration<Rep, Period> by) {
        advanceTo(now() + std::chrono::round<Duration>(by));
    }
    void advanceTo(Monotonic to) {
        for (;;) {
            std::function<void()> ring;
            {
                std::lock_guard lock(state_->mutex);
                auto first = state_->alarms.begin();
                if (first == state_->alarms.end() || first->first.first > to) {
                    if (to > now_.load()) now_.store(to);
                    return;
                }
                if (first->first.first > now_.load()) now_.store(first->first.first);
                ring = std::move(first->second);
                state_->alarms.erase(first);
            }
            ring();
        }
    }

    /// Alarms set and not yet rung or dropped.
    std::size_t alarmsSet() const {
        std::lock_guard lock(state_->mutex);
        return state_->alarms.size();
    }
    /// Waits (in real time, at most `bound`) until at least `count` alarms are set: the code
    /// under test has started the waits a test then moves the time past.
    bool waitForAlarms(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, bound, [&] { return state_->alarms.size() >= count; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t nextId = 1;
        // Keyed by (due time, id): equal times ring in the order they were set.
        std::map<std::pair<Monotonic, std::uint64_t>, std::function<void()>> alarms;
    };
    class Set final : public Alarm {
    public:
        Set(std::weak_ptr<State> state, Monotonic due, std::uint64_t id)
            : state_(std::move(state)), due_(due), id_(id) {}
        ~Set() override {
            if (id_ == 0) return;
            auto state = state_.lock();
            if (!state) return;
            std::function<void()> dropped;  // destroyed outside the lock
            std::lock_guard lock(state->mutex);
            auto found = state->alarms.find({due_, id_});
            if (found == state->alarms.end()) return;
            dropped = std::move(found->second);
            state->alarms.erase(found);
            state->changed.notify_all();
        }

    private:
        std::weak_ptr<State> state_;
        Monotonic due_;
        std::uint64_t id_;
    };

    const Monotonic start_;
    const Wall wallStart_;
    std::atomic<Wall::duration> wallShift_{};
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::atomic<Monotonic> now_;  // moved under state_->mutex
};

}  // namespace kv::testing

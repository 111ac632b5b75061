#pragma once
// A scheduler whose time moves by hand: calls run inside advance() when their time has come,
// in due order (equal times in scheduling order). Its clock starts at 0 (the wall clock at the
// epoch) and also rings the alarms set on it on the way.

#include "platform/qt/Scheduler.hpp"
#include "tests/support/Clocks.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace kv::task {

class ManualScheduler final : public Scheduler {
public:
    using Duration = std::chrono::milliseconds;

    /// `wallStart`: the wall time at the start.
    explicit ManualScheduler(kv::Clock::Wall wallStart = {}) : clock_({}, wallStart) {}

    const kv::testing::ManualClock& clock() const override { return clock_; }
    /// For the test: the time since the start, in the milliseconds calls fall due on (the code
    /// under test reads the clock's time through Scheduler::now()).
    Duration now() const { return std::chrono::duration_cast<Duration>(clock_.now().time_since_epoch()); }
    /// Moves the wall clock alone, as a sleep does: the timers stand still.
    void shiftWall(kv::Clock::Wall::duration by) { clock_.shiftWall(by); }

    /// Moves time forward by `by`, running every call that falls due on the way.
    void advance(Duration by) {
        const Duration target = now() + by;
        while (!calls_.empty() && calls_.begin()->first.first <= target) {
            auto node = calls_.extract(calls_.begin());
            clock_.advanceTo(at(node.key().first));
            dueById_.erase(node.key().second);
            node.mapped()();
        }
        clock_.advanceTo(at(target));
    }

    std::size_t pendingCount() const { return calls_.size(); }

    /// Due time of the earliest pending call, if any.
    std::optional<Duration> nextDueTime() const {
        if (calls_.empty()) return std::nullopt;
        return calls_.begin()->first.first;
    }

protected:
    std::uint64_t start(Duration delay, std::function<void()> call) override {
        const auto id = nextId_++;
        const Duration due = now() + std::max(delay, Duration{0});
        calls_.emplace(std::make_pair(due, id), std::move(call));
        dueById_.emplace(id, due);
        return id;
    }

    void stop(std::uint64_t id) override {
        auto found = dueById_.find(id);
        if (found == dueById_.end()) return;
        calls_.erase({found->second, id});
        dueById_.erase(found);
    }

private:
    static kv::Clock::Monotonic at(Duration time) { return kv::Clock::Monotonic(time); }

    kv::testing::ManualClock clock_;
    std::uint64_t nextId_ = 1;
    // Keyed by (due time, id) so that ties keep scheduling order.
    std::map<std::pair<Duration, std::uint64_t>, std::function<void()>> calls_;
    std::map<std::uint64_t, Duration> dueById_;
};

}  // namespace kv::task

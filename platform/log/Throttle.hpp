#pragma once
// Keeps a repeated warning readable: the first line passes, then at most one per interval,
// each telling how many were held back. Not thread-safe: one owner (a strand, a loop). Like the
// log records' dates, its time is the system's (the steady clock, kv::Clock::Monotonic's).

#include <chrono>
#include <cstdint>
#include <optional>

namespace kv::log {

class Throttle {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    explicit Throttle(TimePoint::duration interval = std::chrono::seconds(10)) : interval_(interval) {}

    /// Counts one event. When a line may be written now: the number of events held back
    /// since the last line (0 for the first); otherwise nothing.
    std::optional<std::uint64_t> pass(TimePoint now = std::chrono::steady_clock::now()) {
        if (written_ && now - last_ < interval_) {
            ++held_;
            return std::nullopt;
        }
        written_ = true;
        last_ = now;
        auto held = held_;
        held_ = 0;
        return held;
    }

    /// Events held back since the last line.
    std::uint64_t held() const { return held_; }

    /// Starts over: the next event passes at once.
    void reset() {
        written_ = false;
        held_ = 0;
    }

private:
    TimePoint::duration interval_;
    TimePoint last_{};
    bool written_ = false;
    std::uint64_t held_ = 0;
};

}  // namespace kv::log

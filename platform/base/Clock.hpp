#pragma once
// The time a program reasons about: deadlines, ages, expiries and the dates it shows or sends.
// Each program's root owns one clock and hands it to what it builds; tests hand in one they
// move by hand. Log records and the clocks' own implementations read the system directly.

#include <chrono>
#include <functional>

namespace kv {

class Clock {
public:
    using Monotonic = std::chrono::steady_clock::time_point;
    using Wall = std::chrono::system_clock::time_point;

    virtual ~Clock() = default;
    /// Monotonic time, for durations and deadlines.
    virtual Monotonic now() const = 0;
    /// Wall-clock time, for dates shown to people or sent to the other program.
    virtual Wall wallNow() const = 0;

    /// The readings as functions, for objects that take one; the clock must outlive them.
    std::function<Monotonic()> monotonicReading() const {
        return [this] { return now(); };
    }
    std::function<Wall()> wallReading() const {
        return [this] { return wallNow(); };
    }
};

/// The system's clocks.
class SystemClock final : public Clock {
public:
    Monotonic now() const override { return std::chrono::steady_clock::now(); }
    Wall wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace kv

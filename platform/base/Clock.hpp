#pragma once
// The time a program reasons about: deadlines, ages, expiries and the dates it shows or sends.
// Each program's root takes the system's (kv::systemClock, SystemClock.hpp) and hands it to what
// it builds; tests hand in one they move by hand. Log records and the clocks' own implementations
// read the system directly. A header that only passes the clock on declares it (ClockTime.hpp).

#include "platform/base/ClockTime.hpp"

#include <functional>
#include <memory>

namespace kv {

class Clock {
public:
    using Monotonic = MonotonicTime;
    using Wall = WallTime;
    using Duration = ClockDuration;
    using Alarm = ClockAlarm;

    virtual ~Clock() = default;
    /// Monotonic time, for durations and deadlines.
    virtual Monotonic now() const = 0;
    /// Wall-clock time, for dates shown to people or sent to the other program.
    virtual Wall wallNow() const = 0;

    /// For a clock moved by hand: `ring` runs once the monotonic time reaches `due` (at once
    /// when it has), on the thread that moves the time, unless the alarm is dropped before;
    /// it may run while the alarm is being dropped on another thread, so it only hands work
    /// on. The system's clock rings none (nullptr): its monotonic time is the system's steady
    /// clock, on which event loops wait themselves (kv::async::ClockTimer).
    virtual std::unique_ptr<Alarm> alarm(Monotonic due, std::function<void()> ring) const;
};

}  // namespace kv

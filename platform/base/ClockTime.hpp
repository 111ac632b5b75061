#pragma once
// The readings of the program's clock (kv::Clock), for a header that keeps or passes a time
// and reads no clock itself.

#include <chrono>

namespace kv {

/// Monotonic time, for durations and deadlines.
using MonotonicTime = std::chrono::steady_clock::time_point;
/// Wall-clock time, for dates shown to people or sent to the other program.
using WallTime = std::chrono::system_clock::time_point;
/// A span of monotonic time.
using ClockDuration = MonotonicTime::duration;

class Clock;
class ClockAlarm;

}  // namespace kv

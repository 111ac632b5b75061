#pragma once
// The system's clocks: the clock a program's root hands to what it builds.

namespace kv {

class Clock;

/// Monotonic time from the system's steady clock, wall-clock time from its real-time clock;
/// one for the whole process, living as long as it.
const Clock& systemClock();

}  // namespace kv

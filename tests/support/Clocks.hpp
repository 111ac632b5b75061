#pragma once
// The system's clock for tests whose code under test needs real time. Tests that move time by
// hand use the manual schedulers (ManualScheduler.hpp, tests/extension/ExtensionTestSupport.hpp).

#include "platform/base/Clock.hpp"

#include <chrono>

namespace kv::testing {

/// The system's clocks, living for the whole test program.
inline const kv::Clock& systemClock() {
    static const kv::SystemClock clock;
    return clock;
}

}  // namespace kv::testing

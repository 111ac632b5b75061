#pragma once
// A retry history on a clock the test moves, and the crash error the tests record.

#include "app/Models/Lifecycle/RetryHistory.hpp"
#include "tests/support/Clocks.hpp"

#include <chrono>

namespace kv::testing {

inline const kv::Date kRetryStart = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};

struct ClockedHistory {
    kv::Date now = kRetryStart;
    kv::testing::WallAt clock{now};
    kv::app::RetryHistory history{clock};
};

inline const kv::Error kCrashError{"ExtensionCrash", -1, "连接时间过短，疑似崩溃"};

}  // namespace kv::testing

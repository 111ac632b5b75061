/*
 * Turns lifecycle values into the texts and durations that log lines and timers take, prints trace
 * lines and captures the calling thread's stack. The functions stand alone and share no state.
 */
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"

#include "app/Models/Lifecycle/RetryHistory.hpp"

#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace kv::app::lifecycle_output {

std::string boolText(bool value) { return value ? "true" : "false"; }

std::string fixed(double value, int decimals) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string raw(ExtensionState state) { return std::string(kv::rawValue(state)); }

std::string dateText(kv::Date date) { return standardDateText(date); }

std::chrono::milliseconds toMs(double seconds) {
    // Negative input gives 0, and so does NaN, because std::max returns its first argument when
    // the comparison is false. The rest rounds to the nearest millisecond: 2.0006 s gives 2001.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(std::max(0.0, seconds) * 1000.0)));
}

void standardOutput(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::vector<std::string> callStackSymbols() {
    // glibc's backtrace.
    std::array<void*, 16> frames{};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::string> symbols;
    if (count <= 0) return symbols;
    // backtrace_symbols returns one malloc block, so freeing the outer pointer releases every
    // name.
    const std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames.data(), count), &std::free);
    if (!names) return symbols;
    for (int i = 0; i < count; ++i) symbols.emplace_back(names.get()[i]);
    return symbols;
}

}  // namespace kv::app::lifecycle_output

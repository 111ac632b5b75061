#pragma once
// What the lifecycle manager writes besides its journal: the trace lines on standard output,
// the call stack its dialog notice names, and the value texts of its log lines.

#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "public/MessageCoding.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace kv::app::lifecycle_output {

std::string boolText(bool value);
/// `value` with `decimals` digits after the point.
std::string fixed(double value, int decimals);
std::string raw(ExtensionState state);
std::string dateText(kv::Date date);
/// Seconds as a non-negative count of milliseconds.
std::chrono::milliseconds toMs(double seconds);
/// Writes `line` and a newline to standard output at once.
void standardOutput(const std::string& line);
/// The symbols of this thread's call stack, innermost first.
std::vector<std::string> callStackSymbols();

}  // namespace kv::app::lifecycle_output

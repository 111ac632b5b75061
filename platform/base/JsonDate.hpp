#pragma once
// Dates as the messages and files of both programs write them: ISO 8601 text in
// whole seconds.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

using Date = std::chrono::system_clock::time_point;

}  // namespace kv

namespace kv::json {

/// "yyyy-MM-ddTHH:mm:ssZ" in UTC; the fraction of a second is dropped.
std::string formatDate(Date date);
/// The form above, or with "+hh:mm" / "-hh:mm" in place of "Z". A fraction of a second,
/// any other layout, an impossible date or one outside the clock's range gives nothing.
std::optional<Date> parseDate(std::string_view text);

}  // namespace kv::json

#pragma once
// Selection of lifecycle events by type, source, severity, time and text. A field that is
// absent places no condition; a present but empty set matches nothing.

#include "app/Models/Lifecycle/LifecycleEvent.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kv::app {

struct EventFilter {
    std::optional<std::set<EventType>> types;
    std::optional<std::set<EventSource>> sources;
    std::optional<std::set<EventSeverity>> severities;
    /// Both bounds included.
    std::optional<std::pair<kv::Date, kv::Date>> timeRange;
    /// Searched, lower-cased, in the lower-cased message and detail values; an empty text is no condition.
    std::optional<std::string> searchText;

    bool matches(const LifecycleEvent& event) const;

    bool operator==(const EventFilter&) const = default;
};

/// Full Unicode lower-casing of UTF-8 text (an invalid byte becomes U+FFFD).
std::string lowercased(std::string_view text);

}  // namespace kv::app

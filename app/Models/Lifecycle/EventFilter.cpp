/*
 * Rejects an event at the first condition it fails and leaves the text search, which lower-cases
 * each string it looks at, until last.
 */
#include "app/Models/Lifecycle/EventFilter.hpp"

#include <QString>

namespace kv::app {

std::string lowercased(std::string_view text) {
    // The size is passed because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
}

bool EventFilter::matches(const LifecycleEvent& event) const {
    if (types && !types->contains(event.type)) return false;
    if (sources && !sources->contains(event.source)) return false;
    if (severities && !severities->contains(event.severity)) return false;
    if (timeRange && (event.timestamp < timeRange->first || event.timestamp > timeRange->second)) return false;
    if (searchText && !searchText->empty()) {
        const std::string needle = lowercased(*searchText);
        // One hit in the message or in a detail value is enough; detail keys are not searched.
        if (lowercased(event.message).find(needle) != std::string::npos) return true;
        if (event.details)
            for (const auto& [key, value] : *event.details)
                if (lowercased(value).find(needle) != std::string::npos) return true;
        return false;
    }
    return true;
}

}  // namespace kv::app

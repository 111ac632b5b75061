#pragma once
// Helpers of the DNS runtime events: the reason text of a skipped DNS flow, and the throttle
// that keeps skipped events from flooding the event queue.

#include "platform/base/ClockTime.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/ProxyProfile/ProxyProfile.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kv::ext {

/// Why remote DNS did not take something: "Remote DNS is disabled; skipped " (or "mode is
/// local", or "is unavailable" when it is on) followed by `subject`.
std::string skippedDNSEventDetail(const ProxyProfile::DNSSettings& settings, std::string_view subject);

/// Lets one skipped event per transport and detail through every 10 s. A suppressed call
/// does not move the stored time, so a steady stream is recorded once per interval.
/// Thread-safe; the check and the update are one step.
class DNSSkippedEventThrottle {
public:
    static constexpr std::chrono::seconds interval{10};

    /// `clock` (the program's, which outlives the throttle) gives the wall-clock times compared.
    explicit DNSSkippedEventThrottle(const kv::Clock& clock);

    bool shouldRecord(DNSRuntimeTransport transport, std::string_view detail);

private:
    const kv::Clock& clock_;
    std::mutex mutex_;
    std::unordered_map<std::string, kv::WallTime> lastRecordedAt_;
};

}  // namespace kv::ext

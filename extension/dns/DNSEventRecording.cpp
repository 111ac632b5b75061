/*
 * Words the reason for a skipped DNS event and decides, by transport and text, whether such an
 * event is due to be recorded again.
 */
#include "extension/dns/DNSEventRecording.hpp"

#include "platform/base/Clock.hpp"

namespace kv::ext {

std::string skippedDNSEventDetail(const ProxyProfile::DNSSettings& settings, std::string_view subject) {
    std::string detail;
    if (!settings.enabled)
        detail = "Remote DNS is disabled; skipped ";
    else if (settings.mode == ProxyProfile::DNSSettings::Mode::local)
        detail = "Remote DNS mode is local; skipped ";
    else
        detail = "Remote DNS is unavailable; skipped ";
    detail += subject;
    return detail;
}

DNSSkippedEventThrottle::DNSSkippedEventThrottle(const kv::Clock& clock) : clock_(clock) {}

bool DNSSkippedEventThrottle::shouldRecord(DNSRuntimeTransport transport, std::string_view detail) {
    // The transport is part of the key, so the same text over UDP and TCP is throttled separately.
    std::string key(rawValue(transport));
    key += '|';
    key += detail;
    const auto now = clock_.wallNow();
    std::lock_guard lock(mutex_);
    // One lookup both finds and inserts. An event stored at 0 s suppresses one at 9 s; one at 10 s
    // passes and restarts the interval.
    auto [it, inserted] = lastRecordedAt_.try_emplace(std::move(key), now);
    if (inserted) return true;
    // Also false while the clock stands before the stored time (it moved back).
    if (now - it->second < interval) return false;
    it->second = now;
    return true;
}

}  // namespace kv::ext

/*
 * Builds the texts shown or searched for a connection from its proxyConnection data. The search
 * text includes the remote DNS description, so a search also matches those words. Nothing is
 * cached; each call formats the present values.
 */
#include "app/Models/Connection.hpp"

#include <fmt/format.h>

namespace kv::app {

std::optional<std::string> Connection::remoteDNSDescription() const {
    const auto& c = proxyConnection;
    if (!c.usesRemoteDNS) return std::nullopt;
    // The resolved name is preferred to the proxy target, and the endpoint address to the
    // destination. The long form needs both parts filled and different; otherwise it would repeat
    // one name or show a gap.
    const std::optional<std::string>& host = c.resolvedHostname ? c.resolvedHostname : c.proxyTarget;
    const std::string& target = c.endpointAddress ? *c.endpointAddress : c.destination;
    if (host && !host->empty() && !target.empty() && *host != target) return "Remote DNS: " + *host + " via " + target;
    return "Remote DNS";
}

std::string Connection::destinationSearchText() const {
    const auto& c = proxyConnection;
    std::string text = c.destination;
    auto add = [&](const std::optional<std::string>& part) {
        if (part) text.append(" ").append(*part);
    };
    add(c.resolvedHostname);
    add(c.endpointAddress);
    add(c.proxyTarget);
    add(remoteDNSDescription());
    return text;
}

std::string Connection::durationText(kv::Date now) const {
    // A start time ahead of `now` (clock changes) shows as 00:00 rather than negative fields.
    const auto s = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - proxyConnection.startTime).count());
    const auto minutes = (s % 3600) / 60, seconds = s % 60;
    // 3599 seconds give "59:59"; 3725 give "01:02:05". Hours are not wrapped into days.
    if (s < 3600) return fmt::format("{:02}:{:02}", minutes, seconds);
    return fmt::format("{:02}:{:02}:{:02}", s / 3600, minutes, seconds);
}

std::string formatBytes(std::uint64_t bytes) {
    const double n = static_cast<double>(bytes);
    const double k = n / 1024, m = k / 1024, g = m / 1024;
    // The largest unit that reaches 1 wins: 1536 bytes give "1.50 KB", 1023 give "1023 B".
    if (g >= 1) return fmt::format("{:.2f} GB", g);
    if (m >= 1) return fmt::format("{:.2f} MB", m);
    if (k >= 1) return fmt::format("{:.2f} KB", k);
    return fmt::format("{} B", bytes);
}

}  // namespace kv::app

#pragma once
// One decision of remote DNS (or of its diagnostics), reported to the application.

#include "public/MessageCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

enum class DNSRuntimeEventKind { fakeIPAssigned, forwarded, noData, servFail, failClosed, skipped };

enum class DNSRuntimeTransport { udp, tcp, tcpConnect };

template <>
struct RawValues<DNSRuntimeEventKind> {
    static constexpr std::array<std::string_view, 6> names{"fakeIPAssigned", "forwarded", "noData",
                                                           "servFail",       "failClosed", "skipped"};
};
template <>
struct RawValues<DNSRuntimeTransport> {
    static constexpr std::array<std::string_view, 3> names{"udp", "tcp", "tcpConnect"};
};

/// "Fake IP", "Forwarded", "NODATA", "SERVFAIL", "Fail Closed", "Skipped".
std::string_view displayName(DNSRuntimeEventKind kind);
/// servFail and failClosed.
constexpr bool isDNSRuntimeError(DNSRuntimeEventKind kind) {
    return kind == DNSRuntimeEventKind::servFail || kind == DNSRuntimeEventKind::failClosed;
}
/// forwarded and skipped: routine outcomes a timeline may fold into one row.
constexpr bool isDNSRuntimeLowNoiseAggregateCandidate(DNSRuntimeEventKind kind) {
    return kind == DNSRuntimeEventKind::forwarded || kind == DNSRuntimeEventKind::skipped;
}

struct DNSRuntimeEvent {
    UUID id;
    Date timestamp{};
    DNSRuntimeEventKind kind = DNSRuntimeEventKind::forwarded;
    DNSRuntimeTransport transport = DNSRuntimeTransport::udp;
    std::string appName;
    std::optional<std::string> hostname;
    std::optional<std::string> endpoint;  // "host:port"
    std::optional<std::string> fakeIP;
    std::optional<std::uint16_t> qtype;
    std::optional<std::uint16_t> qclass;
    std::string detail;

    /// For decoding; the id is nil.
    DNSRuntimeEvent() = default;
    /// A new event at `timestamp` with a fresh random id.
    DNSRuntimeEvent(Date timestamp, DNSRuntimeEventKind kind, DNSRuntimeTransport transport, std::string appName,
                    std::optional<std::string> hostname, std::optional<std::string> endpoint,
                    std::optional<std::string> fakeIP, std::optional<std::uint16_t> qtype,
                    std::optional<std::uint16_t> qclass, std::string detail);
};

void to_json(nlohmann::json& j, const DNSRuntimeEvent& value);
void from_json(const nlohmann::json& j, DNSRuntimeEvent& value);

/// A batch payload: an array of events, or else one event taken as a batch of one.
/// Throws json::DecodeError when neither form decodes.
std::vector<DNSRuntimeEvent> decodeDNSRuntimeEventBatch(std::span<const std::uint8_t> data);

}  // namespace kv

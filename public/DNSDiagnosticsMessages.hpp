#pragma once
// Requests and results of the two remote-DNS diagnostics: the forwarder self-check
// and the route diagnostic of one host name and port.

#include "public/MessageCoding.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kv {

enum class DNSForwarderSelfCheckStatus { passed, warning, failed };

enum class RemoteDNSRouteDiagnosticAction { proxy, direct, block, noMatch, invalidInput, unavailable };

struct DNSForwarderSelfCheckProbe {
    enum class Transport { udp, tcp, socks5 };

    Transport transport = Transport::udp;
    std::string endpoint;  // "host:port"
    bool succeeded = false;
    std::string detail;
    std::optional<std::int64_t> responseBytes;
    std::optional<std::string> targetHost;
    std::optional<std::uint16_t> targetPort;
    std::optional<std::string> socks5AddressType;  // "ipv4", "domain" or "ipv6"

    bool operator==(const DNSForwarderSelfCheckProbe&) const = default;
};

struct DNSForwarderSelfCheckResult {
    Date timestamp{};
    DNSForwarderSelfCheckStatus status = DNSForwarderSelfCheckStatus::passed;
    std::string summary;
    std::string detail;
    std::vector<DNSForwarderSelfCheckProbe> probes;

    /// The answer when the extension has no loaded profile, made at `now`.
    static DNSForwarderSelfCheckResult noActiveProfile(Date now);

    bool operator==(const DNSForwarderSelfCheckResult&) const = default;
};

struct RemoteDNSRouteDiagnosticRequest {
    std::string hostname;
    std::uint16_t port = 0;
    std::optional<std::string> appName;
    bool runProxyProbe = false;

    bool operator==(const RemoteDNSRouteDiagnosticRequest&) const = default;
};

struct RemoteDNSRouteDiagnosticResult {
    Date timestamp{};
    DNSForwarderSelfCheckStatus status = DNSForwarderSelfCheckStatus::passed;
    std::string hostname;
    std::uint16_t port = 0;
    std::optional<std::string> appName;
    RemoteDNSRouteDiagnosticAction action = RemoteDNSRouteDiagnosticAction::noMatch;
    std::optional<std::string> ruleName;
    std::optional<std::string> proxyID;
    std::optional<std::string> proxyEndpoint;  // "address:port"
    std::optional<std::string> proxyType;
    std::optional<bool> proxySupported;
    std::optional<std::string> targetHost;
    bool usesRemoteDNS = false;
    std::optional<std::string> socks5AddressType;
    std::string summary;
    std::string detail;
    std::optional<DNSForwarderSelfCheckProbe> proxyProbe;

    /// A copy carrying `probe`: its detail appended after one blank; a failed probe or a
    /// failed result turns the copy failed with "Remote DNS route probe failed".
    /// Without a probe, an unchanged copy.
    RemoteDNSRouteDiagnosticResult replacingProxyProbe(const std::optional<DNSForwarderSelfCheckProbe>& probe) const;
    /// The answer when the extension has no loaded profile, made at `now`.
    static RemoteDNSRouteDiagnosticResult noActiveProfile(const RemoteDNSRouteDiagnosticRequest& request, Date now);

    bool operator==(const RemoteDNSRouteDiagnosticResult&) const = default;
};

template <>
struct RawValues<DNSForwarderSelfCheckStatus> {
    static constexpr std::array<std::string_view, 3> names{"passed", "warning", "failed"};
};
template <>
struct RawValues<DNSForwarderSelfCheckProbe::Transport> {
    static constexpr std::array<std::string_view, 3> names{"udp", "tcp", "socks5"};
};
template <>
struct RawValues<RemoteDNSRouteDiagnosticAction> {
    static constexpr std::array<std::string_view, 6> names{"proxy",   "direct",       "block",
                                                           "noMatch", "invalidInput", "unavailable"};
};

void to_json(nlohmann::json& j, const DNSForwarderSelfCheckProbe& value);
void from_json(const nlohmann::json& j, DNSForwarderSelfCheckProbe& value);
void to_json(nlohmann::json& j, const DNSForwarderSelfCheckResult& value);
void from_json(const nlohmann::json& j, DNSForwarderSelfCheckResult& value);
void to_json(nlohmann::json& j, const RemoteDNSRouteDiagnosticRequest& value);
void from_json(const nlohmann::json& j, RemoteDNSRouteDiagnosticRequest& value);
void to_json(nlohmann::json& j, const RemoteDNSRouteDiagnosticResult& value);
void from_json(const nlohmann::json& j, RemoteDNSRouteDiagnosticResult& value);

}  // namespace kv

#pragma once
// Settings of remote DNS in the extension: where the self-check sends its probes, and the
// time-outs of DNS flows and their upstream queries. Tests and deployments override them
// through the environment (docs/extension-settings.md).

#include "extension/dns/DNSMessage.hpp"

#include <chrono>
#include <string>

namespace kv::ext {

struct RemoteDNSSettings {
    /// IPv4 address of the public resolver that the self-check asks on port 53.
    std::string selfCheckResolverAddress = "9.9.9.9";
    /// Name that the self-check query asks for; no resolver knows a name under ".invalid".
    std::string selfCheckHostname{::kv::ext::selfCheckHostname};
    /// Host that the self-check's SOCKS5 probe asks the proxy to reach on port 443.
    std::string selfCheckProbeTargetHost = "www.example.com";

    /// Upstream exchange of one forwarded query.
    std::chrono::nanoseconds dnsForwardTimeout = std::chrono::seconds(3);
    /// Each self-check probe and the route diagnostic's proxy probe.
    std::chrono::nanoseconds diagnosticProbeTimeout = std::chrono::seconds(3);
    /// A DNS flow that receives nothing for this long is closed.
    std::chrono::nanoseconds dnsFlowIdleTimeout = std::chrono::seconds(30);

    /// The defaults, overridden by KV_EXT_SELF_CHECK_RESOLVER (dotted IPv4),
    /// KV_EXT_SELF_CHECK_HOSTNAME (a DNS name), KV_EXT_SELF_CHECK_PROBE_TARGET (a host name
    /// or address) and KV_EXT_DNS_FLOW_IDLE_TIMEOUT_MS (milliseconds, at least 1). A value
    /// that does not read as its kind is ignored.
    static RemoteDNSSettings fromEnvironment();
};

/// Whether `name` can be written as a DNS question name: 1 to 253 characters, labels of
/// 1 to 63 bytes, an optional trailing dot.
bool isValidDNSName(const std::string& name);

}  // namespace kv::ext

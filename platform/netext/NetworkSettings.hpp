#pragma once
// Value types of the tunnel's network settings: which outbound connections the
// capture layer diverts to the extension.

#include <optional>
#include <string>
#include <vector>

namespace kv::netext {

/// A host (address or name) and a port, both as text ("0" = every port).
struct NWHostEndpoint {
    std::string hostname;
    std::string port;

    static NWHostEndpoint endpointWithHostname(std::string hostname, std::string port) {
        return {std::move(hostname), std::move(port)};
    }
    bool operator==(const NWHostEndpoint&) const = default;
};

enum class NENetworkRuleProtocol : int { any = 0, TCP = 1, UDP = 2 };
enum class NETrafficDirection : int { any = 0, inbound = 1, outbound = 2 };

struct NENetworkRule {
    std::optional<NWHostEndpoint> remoteNetwork;
    int remotePrefix = 0;
    std::optional<NWHostEndpoint> localNetwork;
    int localPrefix = 0;
    NENetworkRuleProtocol protocol = NENetworkRuleProtocol::any;
    NETrafficDirection direction = NETrafficDirection::outbound;

    static NENetworkRule initWithRemoteNetwork(NWHostEndpoint remote, int remotePrefix,
                                               std::optional<NWHostEndpoint> local, int localPrefix,
                                               NENetworkRuleProtocol protocol, NETrafficDirection direction) {
        return {std::move(remote), remotePrefix, std::move(local), localPrefix, protocol, direction};
    }
    bool operator==(const NENetworkRule&) const = default;
};

struct NETransparentProxyNetworkSettings {
    std::string tunnelRemoteAddress;
    std::vector<NENetworkRule> includedNetworkRules;
    std::vector<NENetworkRule> excludedNetworkRules;

    static NETransparentProxyNetworkSettings initWithTunnelRemoteAddress(std::string address) {
        return {std::move(address), {}, {}};
    }
    bool operator==(const NETransparentProxyNetworkSettings&) const = default;
};

}  // namespace kv::netext

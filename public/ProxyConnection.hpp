#pragma once
// One connection relayed through a SOCKS5 proxy, as the live connection table shows it.

#include "public/MessageCoding.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kv {

enum class ProxyConnectionStatus { connecting, connected, disconnected, failed };

template <>
struct RawValues<ProxyConnectionStatus> {
    static constexpr std::array<std::string_view, 4> names{"connecting", "connected", "disconnected", "failed"};
};

struct ProxyConnection {
    UUID id;
    std::string source;       // application name, or "Unknown"
    std::string destination;  // "address:port" as the system reported it
    std::string proxy;        // "address:port"
    ProxyConnectionStatus status = ProxyConnectionStatus::connecting;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    Date startTime{};
    std::string ruleName;
    std::optional<std::string> resolvedHostname;
    std::optional<std::string> endpointAddress;
    std::optional<std::string> proxyTarget;
    bool usesRemoteDNS = false;

    /// For decoding; the id is nil.
    ProxyConnection() = default;
    /// A new connection: fresh random id, both counters at 0.
    ProxyConnection(std::string source, std::string destination, std::string proxy, ProxyConnectionStatus status,
                    Date startTime, std::string ruleName, std::optional<std::string> resolvedHostname = std::nullopt,
                    std::optional<std::string> endpointAddress = std::nullopt,
                    std::optional<std::string> proxyTarget = std::nullopt, bool usesRemoteDNS = false);
};

void to_json(nlohmann::json& j, const ProxyConnection& value);
/// The same bytes as json::encode(connections), written without building a document.
ByteBuffer encodeConnections(const std::vector<ProxyConnection>& connections);
/// The same for rows held elsewhere, without copying them.
ByteBuffer encodeConnections(std::span<const ProxyConnection* const> connections);
/// `usesRemoteDNS` missing or null reads as false.
void from_json(const nlohmann::json& j, ProxyConnection& value);

}  // namespace kv

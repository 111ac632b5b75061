#pragma once
// A connection-table row as the encoder reads it, for rows kept in another form than
// ProxyConnection (the extension's compact table); it encodes to the same JSON.

#include "public/ProxyConnection.hpp"

#include <optional>
#include <span>
#include <string_view>

namespace kv {

struct ProxyConnectionView {
    UUID id;
    std::string_view source;
    std::string_view destination;
    std::string_view proxy;
    ProxyConnectionStatus status = ProxyConnectionStatus::connecting;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    Date startTime{};
    std::string_view ruleName;
    std::optional<std::string_view> resolvedHostname;
    std::optional<std::string_view> endpointAddress;
    std::optional<std::string_view> proxyTarget;
    bool usesRemoteDNS = false;

    static ProxyConnectionView of(const ProxyConnection& connection);
    ProxyConnection copy() const;
};

/// The same bytes as json::encode of the rows' ProxyConnection form.
ByteBuffer encodeConnections(std::span<const ProxyConnectionView> connections);

}  // namespace kv

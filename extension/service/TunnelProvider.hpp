#pragma once
// What the service shell needs of the running transparent proxy provider. The provider
// implements this interface and publishes itself in the runtime's `tpProvider` slot while
// it runs.

#include "platform/async/Error.hpp"
#include "platform/async/SharedSlot.hpp"
#include "platform/netext/NetworkSettings.hpp"
#include "public/DNSDiagnosticsMessages.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>

namespace kv::ext {

class TunnelProvider {
public:
    virtual ~TunnelProvider() = default;

    /// True after a successful start, forced start or automatic restart; false after a
    /// stop or a sleep. Read from any thread.
    virtual bool isProxyRunning() const = 0;
    /// Starts the proxy service unless it runs; true when it runs afterwards. Never throws.
    virtual asio::awaitable<bool> forceStartProxyService() = 0;
    /// Never throws.
    virtual asio::awaitable<DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck() = 0;
    /// Never throws.
    virtual asio::awaitable<RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        RemoteDNSRouteDiagnosticRequest request) = 0;
    /// Applies the capture rules (none: removes them); the error when that failed.
    virtual asio::awaitable<std::optional<Error>> setTunnelNetworkSettings(
        std::optional<netext::NETransparentProxyNetworkSettings> settings) = 0;
};

/// The running provider (`tpProvider`), empty while none runs. Readers take one snapshot
/// per use; the provider stores itself when it starts and clears the slot when it stops.
using TunnelProviderSlot = SharedSlot<TunnelProvider>;

}  // namespace kv::ext

#pragma once
// A stand-in for the transparent proxy provider, for running the service shell without
// traffic capture (development and the process tests). Enabled with KV_EXT_STUB_PROVIDER=1:
// it starts the connection statistics, publishes itself in tpProvider, enters tolerance,
// accepts every set of capture rules, reports one simulated relayed connection whose byte
// counters grow, and answers the diagnostics from the current rule engine, recording one
// DNS runtime event per diagnostic.

#include "extension/service/ProxyConnectionStats.hpp"
#include "extension/service/TunnelProvider.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace kv::ext {

class StubProvider final : public TunnelProvider, public std::enable_shared_from_this<StubProvider> {
public:
    /// Starts a stub on the main loop when KV_EXT_STUB_PROVIDER is "1".
    static void startIfRequested();

    bool isProxyRunning() const override { return running_.load(); }
    asio::awaitable<bool> forceStartProxyService() override;
    asio::awaitable<DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck() override;
    asio::awaitable<RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        RemoteDNSRouteDiagnosticRequest request) override;
    asio::awaitable<std::optional<Error>> setTunnelNetworkSettings(
        std::optional<netext::NETransparentProxyNetworkSettings> settings) override;

private:
    asio::awaitable<void> start();
    void tick();

    std::atomic<bool> running_{false};
    std::shared_ptr<ConnectionCounters> counters_ = std::make_shared<ConnectionCounters>();
    std::mutex mutex_;
    std::shared_ptr<Scheduler::Timer> ticker_;
};

}  // namespace kv::ext

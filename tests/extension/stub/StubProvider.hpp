#pragma once
// A stand-in for the transparent proxy provider, for running the service shell without
// traffic capture (the testing build of the extension). It starts the connection
// statistics, publishes itself in tpProvider, enters tolerance, accepts every set of capture
// rules, reports one simulated relayed connection whose byte counters grow, and answers the
// diagnostics from the current rule engine, recording one DNS runtime event per diagnostic.

#include "extension/core/ProxyProfileSlot.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "extension/service/ProxyConnectionStats.hpp"
#include "extension/service/TunnelProvider.hpp"
#include "extension/service/XPCService.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace kv::ext {

class StubProvider final : public TunnelProvider, public std::enable_shared_from_this<StubProvider> {
public:
    struct Environment {
        TimerScheduler& scheduler;
        asio::any_io_executor executor;
        std::shared_ptr<XPCService> service;
        std::shared_ptr<ProxyConnectionStats> stats;
        std::shared_ptr<ProxyProfileSlot> profiles;
        std::shared_ptr<TunnelProviderSlot> tpProvider;
    };

    explicit StubProvider(Environment environment) : env_(std::move(environment)) {}

    /// Starts the stand-in on its executor: statistics, publication, tolerance, the connection.
    void start();
    /// Stops the byte counters and leaves tpProvider.
    void stop();

    bool isProxyRunning() const override { return running_.load(); }
    asio::awaitable<bool> forceStartProxyService() override;
    asio::awaitable<DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck() override;
    asio::awaitable<RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        RemoteDNSRouteDiagnosticRequest request) override;
    asio::awaitable<std::optional<Error>> setTunnelNetworkSettings(
        std::optional<netext::NETransparentProxyNetworkSettings> settings) override;

private:
    asio::awaitable<void> run();
    void tick();
    void record(const std::string& hostname, const std::optional<std::string>& endpoint, DNSRuntimeEventKind kind,
                DNSRuntimeTransport transport, const std::string& detail);

    Environment env_;
    std::atomic<bool> running_{false};
    std::shared_ptr<ConnectionCounters> counters_ = std::make_shared<ConnectionCounters>();
    std::mutex mutex_;
    std::shared_ptr<TimerScheduler::Timer> ticker_;
    bool stopped_ = false;
};

}  // namespace kv::ext

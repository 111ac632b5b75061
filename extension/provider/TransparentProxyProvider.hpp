#pragma once
// The extension's transparent proxy provider: the tunnel host creates it when the tunnel
// starts; it starts and stops the proxy service, follows sleep and wake, watches itself every
// 30 s, and decides for every captured flow whether to hand it back, close it or relay it
// through a SOCKS5 proxy.

#include "extension/dns/DNSEventRecording.hpp"
#include "extension/dns/DNSFlowHandler.hpp"
#include "extension/service/ProxyConnectionStats.hpp"
#include "extension/relay/SOCKS5Client.hpp"
#include "extension/core/ExtensionSettings.hpp"
#include "extension/core/TimerScheduler.hpp"
#include "extension/service/TunnelProvider.hpp"
#include "platform/async/SharedSlot.hpp"
#include "platform/base/ClockTime.hpp"
#include "extension/service/XPCService.hpp"
#include "extension/dns/DNSRuntimeResolver.hpp"
#include "extension/relay/ConnectionIO.hpp"
#include "extension/relay/KernelRelays.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"
#include "public/DNSRuntimeEvent.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kv::ext {

class TransparentProxyProvider : public netext::NETransparentProxyProvider,
                                 public TunnelProvider,
                                 public DNSFlowContext {
public:
    using Profile = std::shared_ptr<const ProxyProfileProvider>;

    /// What the provider works with; the runtime builds it (ExtensionRuntime::providerEnvironment).
    struct Environment {
        std::shared_ptr<XPCService> service;
        std::shared_ptr<ProxyConnectionStats> stats;
        std::shared_ptr<DNSRuntimeResolver> resolver;
        /// The current rule engine (`proxyProfile`).
        std::function<Profile()> profile;
        /// Where the provider publishes itself while it runs.
        std::shared_ptr<TunnelProviderSlot> tpProvider;
        ExtensionSettings settings;
        /// The remote-DNS side; absent: DNS flows go back to the system.
        std::shared_ptr<DNSFlowHandler> dns;
        /// This process's executable; flows of it are handed back.
        std::string ownExecutablePath;
        /// Every socket towards a proxy goes through it before it connects.
        OutboundSocketPreparer prepareSocket;
        /// Looks up a proxy given by host name (the system's sources unless the runtime says).
        kv::async::NameLookup names;
        /// The kernel relay; absent: proxied bytes move with splice(2).
        std::shared_ptr<KernelRelays> kernelRelays;
        /// The program's clock; it outlives the provider.
        const kv::Clock* clock = nullptr;
        /// The timers of the self-monitor and of the DNS flows; it outlives the provider.
        TimerScheduler* scheduler = nullptr;
    };

    /// Throws std::invalid_argument when the environment lacks the service, the statistics,
    /// the resolver, the profile, the provider slot, the clock or the scheduler.
    explicit TransparentProxyProvider(Environment environment);
    ~TransparentProxyProvider() override;

    const Environment& environment() const { return env_; }

    // ---- the system's calls (on executor()) ----------------------------------------------
    void startProxy(Options options, std::function<void(std::optional<kv::Error>)> completionHandler) override;
    void stopProxy(netext::NEProviderStopReason reason, std::function<void()> completionHandler) override;
    void sleep(std::function<void()> completionHandler) override;
    void wake() override;
    void handleAppMessage(ByteBuffer messageData,
                          std::function<void(std::optional<ByteBuffer>)> completionHandler) override;
    bool handleNewFlow(const std::shared_ptr<netext::NEAppProxyFlow>& flow) override;
    bool handleNewUDPFlow(const std::shared_ptr<netext::NEAppProxyUDPFlow>& flow,
                          const std::optional<netext::NWHostEndpoint>& initialRemoteEndpoint) override;

    // ---- TunnelProvider --------------------------------------------------------------------
    bool isProxyRunning() const override { return isProxyRunning_.load(); }
    asio::awaitable<bool> forceStartProxyService() override;
    asio::awaitable<DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck() override;
    asio::awaitable<RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        RemoteDNSRouteDiagnosticRequest request) override;
    asio::awaitable<std::optional<Error>> setTunnelNetworkSettings(
        std::optional<netext::NETransparentProxyNetworkSettings> settings) override;

    // ---- self-monitor ----------------------------------------------------------------------
    /// Replaces the running monitor loop with a new one.
    void startProxyServiceMonitor();
    asio::awaitable<void> checkAndRestartProxyIfNeeded();
    bool isRestarting() const { return isRestarting_.load(); }
    bool hasProxyServiceMonitor() const { return proxyServiceMonitor_.load() != nullptr; }

    // ---- DNSFlowContext ------------------------------------------------------------------------
    Profile currentProfile() const override { return env_.profile(); }
    DNSRuntimeResolver& resolver() const override { return *env_.resolver; }
    const std::string& ownExecutablePath() const override { return env_.ownExecutablePath; }
    Date wallNow() const override;
    TimerScheduler& timers() const override { return *env_.scheduler; }
    std::shared_ptr<DNSFlowContext> retainContext() override { return self(); }
    bool learnsHostAddresses() const override { return capturesHostNames(); }
    asio::awaitable<void> learnHostAddresses(netext::ResolvedAddresses resolved) override;

    // ---- remote DNS hooks --------------------------------------------------------------------
    virtual bool handleDNSUDPFlow(const std::shared_ptr<netext::NEAppProxyUDPFlow>& flow,
                                  const std::optional<netext::NWHostEndpoint>& remoteEndpoint, Profile profile);
    virtual bool handleDNSTCPFlow(const std::shared_ptr<netext::NEAppProxyTCPFlow>& flow,
                                  const netext::NWHostEndpoint& remoteEndpoint, Profile profile,
                                  const std::string& appName);
    /// Refuses a flow to a fake address (records a failClosed event, closes both halves).
    void closeFakeIPDirectFallback(const std::shared_ptr<netext::NEAppProxyTCPFlow>& flow,
                                   const std::string& remoteAddress, const std::string& targetPort,
                                   const std::string& appName, const std::string& reason);
    /// The one way out for remote-DNS events: queued in the XPC service's batches.
    void recordDNSRuntimeEvent(DNSRuntimeEventKind kind, DNSRuntimeTransport transport, std::string appName,
                               std::optional<std::string> hostname, std::optional<std::string> endpoint,
                               std::optional<std::string> fakeIP, std::optional<std::uint16_t> qtype,
                               std::optional<std::uint16_t> qclass, std::string detail) override;
    /// Whether a skipped event for this transport and detail is recorded now (at most one
    /// per 10 s for each pair, for the life of this provider).
    bool shouldRecordSkippedDNSEvent(DNSRuntimeTransport transport, const std::string& detail) override;

    /// The stop reason as the log line names it.
    static std::string stopReasonText(netext::NEProviderStopReason reason);

private:
    struct Monitor {
        std::atomic<bool> cancelled{false};
        std::shared_ptr<TimerScheduler::Timer> timer;  // the pending wait; touched only on the provider's executor
    };

    std::shared_ptr<TransparentProxyProvider> self();
    asio::awaitable<void> checkAndRestart(Monitor* monitor);
    asio::awaitable<std::optional<kv::Error>> startProxyService();
    asio::awaitable<std::optional<kv::Error>> apply(const ProxyProfileProvider& profile);
    void cancelProxyServiceMonitor();
    void enterTolerance(const char* function, const std::string& prefix);
    bool isOwnProcess(const std::optional<std::string>& path) const;
    void relay(const std::shared_ptr<netext::NEAppProxyTCPFlow>& flow, Profile profile, std::string host,
               std::string port, std::optional<std::string> hostname, std::string appName, std::string ruleName,
               ProxyProfileProvider::ProxyInfo proxy);

    Environment env_;
    std::atomic<bool> isProxyRunning_{false};
    std::atomic<bool> isRestarting_{false};
    SharedSlot<Monitor> proxyServiceMonitor_;
    DNSSkippedEventThrottle dnsSkippedEventThrottle_;
};

}  // namespace kv::ext

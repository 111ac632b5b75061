#pragma once
// The provider's remote-DNS side: DNS flows (UDP, and TCP to port 53) and the two
// diagnostics. The provider works without one: DNS flows are then handed back and the
// diagnostics give their "unavailable" answers. Remote DNS reaches the provider only
// through DNSFlowContext, which the provider implements.

#include "platform/netext/Flow.hpp"
#include "platform/netext/HostCapture.hpp"
#include "public/DNSDiagnosticsMessages.hpp"
#include "public/DNSRuntimeEvent.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kv {
class ProxyProfileProvider;
}

namespace kv::ext {

class DNSRuntimeResolver;
class TimerScheduler;

/// What remote DNS works with while it serves the provider's flows.
class DNSFlowContext {
public:
    using Profile = std::shared_ptr<const ProxyProfileProvider>;

    virtual ~DNSFlowContext() = default;

    /// The current rule engine, or none.
    virtual Profile currentProfile() const = 0;
    /// The table of fake addresses.
    virtual DNSRuntimeResolver& resolver() const = 0;
    /// The program's wall-clock time, for the dates of results and events.
    virtual Date wallNow() const = 0;
    /// The program's timers, for the flows' idle times.
    virtual TimerScheduler& timers() const = 0;
    /// This process's executable; its own DNS flows are never taken.
    virtual const std::string& ownExecutablePath() const = 0;
    /// The one way out for remote-DNS events.
    virtual void recordDNSRuntimeEvent(DNSRuntimeEventKind kind, DNSRuntimeTransport transport, std::string appName,
                                       std::optional<std::string> hostname, std::optional<std::string> endpoint,
                                       std::optional<std::string> fakeIP, std::optional<std::uint16_t> qtype,
                                       std::optional<std::uint16_t> qclass, std::string detail) = 0;
    /// Whether a skipped event for this transport and detail is recorded now.
    virtual bool shouldRecordSkippedDNSEvent(DNSRuntimeTransport transport, const std::string& detail) = 0;
    /// Keeps the context alive while a taken flow is served.
    virtual std::shared_ptr<DNSFlowContext> retainContext() = 0;
    /// Whether the capture rules name hosts: DNS flows are then taken, also with remote DNS
    /// off, so that the answers teach the hosts' addresses.
    virtual bool learnsHostAddresses() const { return false; }
    /// Learns the addresses of one upstream answer; completes once connections to them are
    /// captured, so the answer goes to the application only then.
    virtual asio::awaitable<void> learnHostAddresses(netext::ResolvedAddresses resolved) {
        (void)resolved;
        co_return;
    }
};

class DNSFlowHandler {
public:
    using Profile = DNSFlowContext::Profile;

    virtual ~DNSFlowHandler() = default;

    /// A UDP flow (all of them are DNS); true when the handler took it. Runs on the
    /// provider's executor and must not block.
    virtual bool handleDNSUDPFlow(DNSFlowContext& provider, const std::shared_ptr<netext::NEAppProxyUDPFlow>& flow,
                                  const std::optional<netext::NWHostEndpoint>& remoteEndpoint, Profile profile) = 0;
    /// A TCP flow to port 53 from `appName`; true when the handler took it.
    virtual bool handleDNSTCPFlow(DNSFlowContext& provider, const std::shared_ptr<netext::NEAppProxyTCPFlow>& flow,
                                  const netext::NWHostEndpoint& remoteEndpoint, Profile profile,
                                  const std::string& appName) = 0;
    virtual asio::awaitable<DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck(DNSFlowContext& provider) = 0;
    virtual asio::awaitable<RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        DNSFlowContext& provider, RemoteDNSRouteDiagnosticRequest request) = 0;
};

}  // namespace kv::ext

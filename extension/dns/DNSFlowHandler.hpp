#pragma once
// The provider's remote-DNS side: DNS flows (UDP, and TCP to port 53), the refusal of flows
// to fake addresses, and the two diagnostics. The provider works without one: DNS flows are
// then handed back and the diagnostics give their "unavailable" answers.

#include "platform/netext/Flow.hpp"
#include "public/DNSDiagnosticsMessages.hpp"

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kv {
class ProxyProfileProvider;
}

namespace kv::ext {

class TransparentProxyProvider;

class DNSFlowHandler {
public:
    using Profile = std::shared_ptr<const ProxyProfileProvider>;

    virtual ~DNSFlowHandler() = default;

    /// A UDP flow (all of them are DNS); true when the handler took it. Runs on the
    /// provider's executor and must not block.
    virtual bool handleDNSUDPFlow(TransparentProxyProvider& provider, const std::shared_ptr<netext::NEAppProxyUDPFlow>& flow,
                                  const std::optional<netext::NWHostEndpoint>& remoteEndpoint, Profile profile) = 0;
    /// A TCP flow to port 53 from `appName`; true when the handler took it.
    virtual bool handleDNSTCPFlow(TransparentProxyProvider& provider, const std::shared_ptr<netext::NEAppProxyTCPFlow>& flow,
                                  const netext::NWHostEndpoint& remoteEndpoint, Profile profile,
                                  const std::string& appName) = 0;
    virtual asio::awaitable<DNSForwarderSelfCheckResult> runDNSForwarderSelfCheck(TransparentProxyProvider& provider) = 0;
    virtual asio::awaitable<RemoteDNSRouteDiagnosticResult> runRemoteDNSRouteDiagnostic(
        TransparentProxyProvider& provider, RemoteDNSRouteDiagnosticRequest request) = 0;
};

}  // namespace kv::ext

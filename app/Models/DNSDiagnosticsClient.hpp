#pragma once
// The two remote-DNS diagnostics requests of the link to the extension, as the
// DNS runtime event store sends them. The XPC client implements this.

#include "public/DNSDiagnosticsMessages.hpp"

#include <functional>
#include <optional>

namespace kv::app {

class DNSDiagnosticsClient {
public:
    using SelfCheckCompletion = std::function<void(std::optional<kv::DNSForwarderSelfCheckResult>)>;
    using RouteDiagnosticCompletion = std::function<void(std::optional<kv::RemoteDNSRouteDiagnosticResult>)>;

    virtual ~DNSDiagnosticsClient() = default;

    /// The completion runs exactly once, on any thread (possibly within the call);
    /// none stands for every failure: no link, error, time-out, undecodable reply.
    virtual void runDNSForwarderSelfCheck(SelfCheckCompletion completion) = 0;
    virtual void runRemoteDNSRouteDiagnostic(const kv::RemoteDNSRouteDiagnosticRequest& request,
                                             RouteDiagnosticCompletion completion) = 0;
};

}  // namespace kv::app

// The remote-DNS self-check (resolver over UDP and TCP, SOCKS5 hostname connect) and the
// route diagnostic of one host name and port.

#include "extension/dns/DNSForwarders.hpp"
#include "extension/dns/RemoteDNSHandler.hpp"
#include "extension/relay/SOCKS5Probe.hpp"
#include "public/DNSRuntimeHealth.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace kv::ext {

namespace {

using Probe = DNSForwarderSelfCheckProbe;
using Status = DNSForwarderSelfCheckStatus;

// The port the proxy is asked to reach in the self-check; the route diagnostic uses the port of
// its request instead.
constexpr std::uint16_t selfCheckProbeTargetPort = 443;

std::string_view transportName(Probe::Transport transport) {
    switch (transport) {
        case Probe::Transport::udp: return "UDP";
        case Probe::Transport::tcp: return "TCP";
        case Probe::Transport::socks5: return "SOCKS5";
    }
    // Reached only by a value outside the enumerators, for which a name must still be returned.
    return "UDP";
}

// The parameters are taken by value because the coroutine is built in one statement and awaited in
// a later one: they live in its frame, and the shared profile stays alive while the probe runs.
asio::awaitable<Probe> firstProxyProbe(std::shared_ptr<const ProxyProfileProvider> profile, std::string targetHost,
                                       std::chrono::nanoseconds timeout, OutboundSocketPreparer prepareSocket) {
    auto proxy = profile->firstSOCKS5Proxy();
    // A profile without a SOCKS5 proxy yields an ordinary probe record with no success set, so the
    // caller still counts three probes and the result explains what was lacking.
    if (!proxy) {
        Probe probe;
        probe.transport = Probe::Transport::socks5;
        probe.endpoint = "profile";
        probe.detail = "No SOCKS5 proxy is available for Remote DNS hostname connect";
        co_return probe;
    }
    auto probing = runSOCKS5Probe(proxy->host, proxy->port, std::move(targetHost), selfCheckProbeTargetPort,
                                  proxy->username, proxy->password, timeout, std::move(prepareSocket));
    co_return co_await std::move(probing);
}

}  // namespace

// Turns a forwarder's answer into a probe record. Success means only that a non-empty answer came
// back: its contents, such as the DNS response code, are not looked at. An answer of 45 bytes over
// UDP gives "UDP received 45 bytes"; no answer and an empty one are treated alike.
DNSForwarderSelfCheckProbe makeForwarderProbe(DNSForwarderSelfCheckProbe::Transport transport, std::string endpoint,
                                              const std::optional<ByteBuffer>& response) {
    Probe probe;
    probe.transport = transport;
    probe.endpoint = std::move(endpoint);
    if (response && !response->empty()) {
        probe.succeeded = true;
        probe.detail = fmt::format("{} received {} bytes", transportName(transport), response->size());
        probe.responseBytes = static_cast<std::int64_t>(response->size());
    } else {
        probe.detail = std::string(transportName(transport)) + " received no upstream response";
    }
    return probe;
}

asio::awaitable<DNSForwarderSelfCheckResult> RemoteDNSHandler::runDNSForwarderSelfCheck(
    DNSFlowContext& provider) {
    using asio::experimental::awaitable_operators::operator&&;
    // Each branch below only fills in the result; the time stamp and the event are added once at
    // the end, so runs that probe nothing are recorded too.
    DNSForwarderSelfCheckResult result;
    auto profile = provider.currentProfile();
    if (!profile) {
        result = DNSForwarderSelfCheckResult::noActiveProfile(provider.wallNow());
    } else if (const auto& dnsSettings = profile->dnsSettings(); !dnsSettings.usesRemoteDNS()) {
        result.status = Status::warning;
        result.summary = "Remote DNS is disabled";
        result.detail = skippedDNSEventDetail(dnsSettings, "self-check");
    } else {
        const std::string host = settings_.selfCheckResolverAddress;
        const std::string port = "53";
        const std::string endpoint = host + ":" + port;
        const ByteBuffer query = makeSelfCheckQuery(selfCheckQueryID, settings_.selfCheckHostname);
        const auto timeout = settings_.diagnosticProbeTimeout;

        // The three probes run at once; the check takes as long as the slowest.
        auto all = DNSUDPForwarder::forward(query, host, port, timeout, prepareSocket_) &&
                   DNSTCPForwarder::forward(query, host, port, timeout, prepareSocket_) &&
                   firstProxyProbe(profile, settings_.selfCheckProbeTargetHost, timeout, prepareSocket_);
        // Chained && operators give one flat tuple in the order of the operands, so these names
        // must follow the order above. Were one operand to throw, the others would be cancelled; a
        // probe that merely gets no answer returns a value and lets the rest finish.
        auto [udp, tcp, socks5] = co_await std::move(all);

        // UDP stays first: recordSelfCheckEvent reports the endpoint of the first probe, which is
        // thereby the DNS server and not the proxy.
        result.probes = {makeForwarderProbe(Probe::Transport::udp, endpoint, udp),
                         makeForwarderProbe(Probe::Transport::tcp, endpoint, tcp), std::move(socks5)};
        const auto m = result.probes.size();
        // With three probes, 3 successes pass, 0 fail, and 1 or 2 give a warning such as "Only 2
        // of 3".
        const auto n = static_cast<std::size_t>(
            std::count_if(result.probes.begin(), result.probes.end(), [](const Probe& p) { return p.succeeded; }));
        if (n == m) {
            result.status = Status::passed;
            result.summary = "Remote DNS self-check passed";
            result.detail = "DNS forwarding and SOCKS5 hostname connect probes all succeeded.";
        } else if (n == 0) {
            result.status = Status::failed;
            result.summary = "Remote DNS self-check failed";
            result.detail = "DNS forwarding and SOCKS5 hostname connect probes all failed.";
        } else {
            result.status = Status::warning;
            result.summary = "Remote DNS self-check partially passed";
            result.detail =
                fmt::format("Only {} of {} Remote DNS probes succeeded. DNS upstream endpoint: {}.", n, m, endpoint);
        }
    }
    // Taken after the probes, so it marks the end of the check, and it replaces the time set for a
    // missing profile.
    result.timestamp = provider.wallNow();
    recordSelfCheckEvent(provider, result);
    co_return result;
}

void RemoteDNSHandler::recordSelfCheckEvent(DNSFlowContext& provider,
                                            const DNSForwarderSelfCheckResult& result) {
    // No probes were run when there is no profile or remote DNS is off; the event then has no
    // endpoint.
    std::optional<std::string> endpoint;
    if (!result.probes.empty()) endpoint = result.probes.front().endpoint;
    provider.recordDNSRuntimeEvent(DNSRuntimeDiagnosticEventMapper::eventKind(result), DNSRuntimeTransport::udp,
                                   "Kestrelvane", settings_.selfCheckHostname, std::move(endpoint), std::nullopt, 1, 1,
                                   result.detail);
}

asio::awaitable<RemoteDNSRouteDiagnosticResult> RemoteDNSHandler::runRemoteDNSRouteDiagnostic(
    DNSFlowContext& provider, RemoteDNSRouteDiagnosticRequest request) {
    RemoteDNSRouteDiagnosticResult result;
    auto profile = provider.currentProfile();
    if (!profile) {
        result = RemoteDNSRouteDiagnosticResult::noActiveProfile(request, provider.wallNow());
    } else {
        result = profile->diagnoseRemoteDNSRoute(request, provider.wallNow());
        // The network is touched only if the caller asked for it and the profile's own evaluation
        // already ended in a supported proxy route through remote DNS. proxyID and targetHost are
        // tested here because the block below dereferences them.
        const bool probe = request.runProxyProbe && result.status == Status::passed &&
                           result.action == RemoteDNSRouteDiagnosticAction::proxy && result.usesRemoteDNS &&
                           result.proxySupported == true && result.proxyID && result.targetHost;
        if (probe) {
            // When the profile has no data for this proxy, the result of the evaluation stands
            // without a probe.
            if (auto proxy = profile->getProxyInfo(*result.proxyID)) {
                auto probing = runSOCKS5Probe(proxy->host, proxy->port, *result.targetHost, request.port,
                                              proxy->username, proxy->password, settings_.diagnosticProbeTimeout,
                                              prepareSocket_);
                auto record = co_await std::move(probing);
                result = result.replacingProxyProbe(record);
            }
        }
    }
    // Recorded last, so that the event kind and detail are those of the result after a probe has
    // been merged in.
    provider.recordDNSRuntimeEvent(DNSRuntimeDiagnosticEventMapper::eventKind(result), DNSRuntimeTransport::tcpConnect,
                                   "Kestrelvane", result.hostname, result.proxyEndpoint, std::nullopt, 1, 1,
                                   result.detail);
    co_return result;
}

}  // namespace kv::ext

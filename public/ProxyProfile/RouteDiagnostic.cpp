/*
 * Predicts the fate of a connection that reaches the tunnel through a fake address, without
 * opening one. It goes through the engine's own exclusion test, rule match, proxy lookup and
 * target choice in turn, and stops at the first step that settles the outcome. One result object
 * gathers the facts on the way, so an early stop still reports what was learned before it.
 */
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include "platform/base/FakeAddresses.hpp"

#include "public/ProxyProfile/RuleEngineInternal.hpp"
#include "public/SOCKS5Request.hpp"

namespace kv {

namespace text = kv::profiletext;

namespace {

// Stands in for the fake destination of a real connection.
constexpr std::string_view kRematchAddress = fakeaddress::firstHostText;

}  // namespace

RemoteDNSRouteDiagnosticResult ProxyProfileProvider::diagnoseRemoteDNSRoute(
    const RemoteDNSRouteDiagnosticRequest& request, Date now) const {
    using Status = DNSForwarderSelfCheckStatus;
    using RouteAction = RemoteDNSRouteDiagnosticAction;

    const std::string host(hostname::trimmed(request.hostname));
    const std::string hostPort = host + ":" + std::to_string(request.port);
    RemoteDNSRouteDiagnosticResult result;
    result.timestamp = now;
    result.hostname = host;
    result.port = request.port;
    result.appName = request.appName;
    // Fills in the verdict and returns a copy of the shared result. Fields assigned before the
    // call are part of the answer, so each one has to be set ahead of the return that should carry
    // it.
    auto finish = [&](Status status, RouteAction action, std::string summary, std::string detail) {
        result.status = status;
        result.action = action;
        result.summary = std::move(summary);
        result.detail = std::move(detail);
        return result;
    };

    if (host.empty() || request.port == 0)
        return finish(Status::failed, RouteAction::invalidInput, "Invalid route diagnostic target",
                      "Enter a hostname and a non-zero port.");

    // Reported by the returns below until a proxy route puts the real CONNECT target in its place.
    result.targetHost = std::string(kRematchAddress);
    if (!dnsSettings_.usesRemoteDNS())
        return finish(Status::warning, RouteAction::unavailable, "Remote DNS is disabled",
                      "This profile will not use SOCKS5 hostname connect for " + hostPort + ".");
    if (isExcludedFromRemoteDNS(host))
        return finish(Status::warning, RouteAction::unavailable, "Remote DNS excludes this hostname",
                      host + " is excluded by the profile DNS exclusion list.");

    std::optional<std::string_view> app;
    if (request.appName) app = *request.appName;
    // The rules see the fake address together with the host name, so a rule written for the name
    // can take the flow. An absent application name is passed on as absent, not as empty text.
    const auto match = matchTrafficAction(kRematchAddress, std::to_string(request.port), app, host);
    if (!match) {
        std::string detail = hostPort + " did not match a Proxy, Direct, or Block rule during TCP rematch.";
        if (!request.appName)
            detail += " If this profile uses app-scoped rules, rerun with the target app name; app-scoped rules are "
                      "skipped without app context.";
        return finish(Status::warning, RouteAction::noMatch, "No matching profile rule", std::move(detail));
    }
    const auto& ruleName = match->ruleName;
    result.ruleName = ruleName;
    switch (match->kind) {
        case TrafficAction::Kind::block:
            return finish(Status::passed, RouteAction::block, "Matched Block rule",
                          hostPort + " will be blocked by rule " + ruleName + ".");
        case TrafficAction::Kind::direct:
            return finish(Status::warning, RouteAction::direct, "Matched Direct rule",
                          hostPort + " will not use Remote DNS because rule " + ruleName + " is Direct.");
        // Only a proxy action goes on, since it still needs its proxy and the CONNECT target
        // examined.
        case TrafficAction::Kind::proxy:
            break;
    }

    const auto& proxyID = match->id;
    result.proxyID = proxyID;
    const auto proxy = getProxyInfo(proxyID);
    // A rule may name an id that the proxy list lacks. The endpoint and type then stay unset,
    // while proxyID still shows which id was wanted.
    if (!proxy) {
        result.proxySupported = false;
        return finish(Status::failed, RouteAction::proxy, "Matched missing proxy",
                      "Rule " + ruleName + " references proxy " + proxyID + ", but the proxy is not present in the profile.");
    }
    const auto target = resolvedProxyTargetHost(kRematchAddress, host);
    const bool sendsHostname = target == host;
    result.proxyEndpoint = proxy->host + ":" + std::to_string(proxy->port);
    result.proxyType = proxy->type;
    result.proxySupported = proxy->isSOCKS5;
    result.targetHost = target;
    result.socks5AddressType = socks5AddressType(target);
    result.usesRemoteDNS = sendsHostname;
    // Tested after the fields above are filled, so that the failure still shows the endpoint and
    // type of the proxy. It also comes before the sendsHostname test, because a name alone does
    // not make another proxy type usable.
    if (!proxy->isSOCKS5)
        return finish(Status::failed, RouteAction::proxy, "Matched unsupported Remote DNS route",
                      "Rule " + ruleName + " uses " + proxy->type + ", but runtime Remote DNS currently supports SOCKS5.");
    if (sendsHostname)
        return finish(Status::passed, RouteAction::proxy, "Matched SOCKS5 Remote DNS route",
                      "Rule " + ruleName + " will send " + hostPort + " to proxy " + proxyID +
                          " as a SOCKS5 domain connect target.");
    return finish(Status::failed, RouteAction::proxy, "Matched unsupported Remote DNS route",
                  "Rule " + ruleName + " matched SOCKS5 proxy " + proxyID +
                      ", but this hostname will not be sent as a SOCKS5 domain connect target.");
}

// Builds a real CONNECT request and reads the type back from it, so the answer follows the encoder
// and not a second set of rules. The port has no influence on the type.
std::optional<std::string> ProxyProfileProvider::socks5AddressType(std::string_view host) {
    auto request = makeSOCKS5ConnectRequest(host, 443);
    // A host that cannot be encoded has no type; the length test guards the read of the fourth
    // byte.
    if (!request || request->size() < 4) return std::nullopt;
    // A SOCKS5 request starts with version, command and a reserved byte, so the address type is at
    // index 3.
    switch ((*request)[3]) {
        case 1: return "ipv4";
        case 3: return "domain";
        case 4: return "ipv6";
        default: return std::nullopt;
    }
}

}  // namespace kv

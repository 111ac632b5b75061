/*
 * Converts the DNS self-check and route diagnostic messages to and from JSON, and builds the
 * results that need more than a plain copy of fields. Each type has a writer and a reader that
 * must agree on key names and on which fields may be absent. The self-check result nests a list of
 * probes and the route result at most one, both in the same probe form. Separate builders give the
 * answer for a missing profile and merge a later proxy probe into a finished route result.
 */
#include "public/DNSDiagnosticsMessages.hpp"

namespace kv {

using json::ObjectReader;
using json::ObjectWriter;

// Works on a copy, so the result it is called on stays as it was; without a probe that copy is
// returned unchanged. A probe can lower the status but never raise it: a warning with a successful
// probe stays a warning, and a passed result with an unsuccessful probe becomes failed.
RemoteDNSRouteDiagnosticResult RemoteDNSRouteDiagnosticResult::replacingProxyProbe(
    const std::optional<DNSForwarderSelfCheckProbe>& probe) const {
    RemoteDNSRouteDiagnosticResult copy = *this;
    if (!probe) return copy;
    copy.proxyProbe = probe;
    // The probe's text is added after the route's own, so "A" and "B" give "A B". Calling this
    // again on the returned result adds another text, while proxyProbe holds just the latest
    // probe.
    copy.detail = detail + " " + probe->detail;
    // Status and summary survive only if the probe succeeded and the route itself had passed or
    // given a warning; otherwise both are overwritten below.
    bool keep = probe->succeeded &&
                (status == DNSForwarderSelfCheckStatus::passed || status == DNSForwarderSelfCheckStatus::warning);
    if (!keep) {
        copy.status = DNSForwarderSelfCheckStatus::failed;
        copy.summary = "Remote DNS route probe failed";
    }
    return copy;
}

// nlohmann::json finds these converters by argument-dependent lookup, so they must stay in the
// namespace of their types.
void to_json(nlohmann::json& j, const DNSForwarderSelfCheckProbe& v) {
    j = ObjectWriter()
            .set("transport", v.transport)
            .set("endpoint", v.endpoint)
            .set("succeeded", v.succeeded)
            .set("detail", v.detail)
            .set("responseBytes", v.responseBytes)
            .set("targetHost", v.targetHost)
            .set("targetPort", v.targetPort)
            .set("socks5AddressType", v.socks5AddressType)
            .take();
}

// Fields are assigned one by one into the caller's object, so a read that stops part way leaves
// the earlier ones already changed.
void from_json(const nlohmann::json& j, DNSForwarderSelfCheckProbe& v) {
    ObjectReader r(j);
    v.transport = r.required<DNSForwarderSelfCheckProbe::Transport>("transport");
    v.endpoint = r.required<std::string>("endpoint");
    v.succeeded = r.required<bool>("succeeded");
    v.detail = r.required<std::string>("detail");
    v.responseBytes = r.optional<std::int64_t>("responseBytes");
    v.targetHost = r.optional<std::string>("targetHost");
    v.targetPort = r.optional<std::uint16_t>("targetPort");
    v.socks5AddressType = r.optional<std::string>("socks5AddressType");
}

void to_json(nlohmann::json& j, const DNSForwarderSelfCheckResult& v) {
    j = ObjectWriter()
            .set("timestamp", v.timestamp)
            .set("status", v.status)
            .set("summary", v.summary)
            .set("detail", v.detail)
            .set("probes", v.probes)
            .take();
}

void from_json(const nlohmann::json& j, DNSForwarderSelfCheckResult& v) {
    ObjectReader r(j);
    v.timestamp = r.required<Date>("timestamp");
    v.status = r.required<DNSForwarderSelfCheckStatus>("status");
    v.summary = r.required<std::string>("summary");
    v.detail = r.required<std::string>("detail");
    // The element type has its own reader above, which a change to the probe's fields must keep in
    // step with its writer.
    v.probes = r.required<std::vector<DNSForwarderSelfCheckProbe>>("probes");
}

void to_json(nlohmann::json& j, const RemoteDNSRouteDiagnosticRequest& v) {
    j = ObjectWriter()
            .set("hostname", v.hostname)
            .set("port", v.port)
            .set("appName", v.appName)
            .set("runProxyProbe", v.runProxyProbe)
            .take();
}

void from_json(const nlohmann::json& j, RemoteDNSRouteDiagnosticRequest& v) {
    ObjectReader r(j);
    v.hostname = r.required<std::string>("hostname");
    v.port = r.required<std::uint16_t>("port");
    v.appName = r.optional<std::string>("appName");
    v.runProxyProbe = r.required<bool>("runProxyProbe");
}

void to_json(nlohmann::json& j, const RemoteDNSRouteDiagnosticResult& v) {
    j = ObjectWriter()
            .set("timestamp", v.timestamp)
            .set("status", v.status)
            .set("hostname", v.hostname)
            .set("port", v.port)
            .set("appName", v.appName)
            .set("action", v.action)
            .set("ruleName", v.ruleName)
            .set("proxyID", v.proxyID)
            .set("proxyEndpoint", v.proxyEndpoint)
            .set("proxyType", v.proxyType)
            .set("proxySupported", v.proxySupported)
            .set("targetHost", v.targetHost)
            .set("usesRemoteDNS", v.usesRemoteDNS)
            .set("socks5AddressType", v.socks5AddressType)
            .set("summary", v.summary)
            .set("detail", v.detail)
            .set("proxyProbe", v.proxyProbe)
            .take();
}

// Rule, proxy and target details are optional because a route may have none of them; the status,
// action, host and port are required.
void from_json(const nlohmann::json& j, RemoteDNSRouteDiagnosticResult& v) {
    ObjectReader r(j);
    v.timestamp = r.required<Date>("timestamp");
    v.status = r.required<DNSForwarderSelfCheckStatus>("status");
    v.hostname = r.required<std::string>("hostname");
    v.port = r.required<std::uint16_t>("port");
    v.appName = r.optional<std::string>("appName");
    v.action = r.required<RemoteDNSRouteDiagnosticAction>("action");
    v.ruleName = r.optional<std::string>("ruleName");
    v.proxyID = r.optional<std::string>("proxyID");
    v.proxyEndpoint = r.optional<std::string>("proxyEndpoint");
    v.proxyType = r.optional<std::string>("proxyType");
    v.proxySupported = r.optional<bool>("proxySupported");
    v.targetHost = r.optional<std::string>("targetHost");
    v.usesRemoteDNS = r.required<bool>("usesRemoteDNS");
    v.socks5AddressType = r.optional<std::string>("socks5AddressType");
    v.summary = r.required<std::string>("summary");
    v.detail = r.required<std::string>("detail");
    v.proxyProbe = r.optional<DNSForwarderSelfCheckProbe>("proxyProbe");
}

// The caller passes the time in, so no clock is read here. No probe is added, since none was run.
DNSForwarderSelfCheckResult DNSForwarderSelfCheckResult::noActiveProfile(Date now) {
    DNSForwarderSelfCheckResult result;
    result.timestamp = now;
    result.status = DNSForwarderSelfCheckStatus::failed;
    result.summary = "No active profile";
    result.detail = "Remote DNS self-check could not run because the extension has no loaded profile.";
    return result;
}

// The host, port and app name are copied from the request so that the answer still shows what was
// asked. The rule and proxy fields are left unassigned, as no route was looked up.
RemoteDNSRouteDiagnosticResult RemoteDNSRouteDiagnosticResult::noActiveProfile(
    const RemoteDNSRouteDiagnosticRequest& request, Date now) {
    RemoteDNSRouteDiagnosticResult result;
    result.timestamp = now;
    result.status = DNSForwarderSelfCheckStatus::failed;
    result.hostname = request.hostname;
    result.port = request.port;
    result.appName = request.appName;
    result.action = RemoteDNSRouteDiagnosticAction::unavailable;
    result.usesRemoteDNS = false;
    result.summary = "No active profile";
    result.detail = "Remote DNS route diagnostic could not run because the extension has no loaded profile.";
    return result;
}

}  // namespace kv

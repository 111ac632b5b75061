#include "public/ProxyConnection.hpp"

namespace kv {

ProxyConnection::ProxyConnection(std::string source, std::string destination, std::string proxy,
                                 ProxyConnectionStatus status, Date startTime, std::string ruleName,
                                 std::optional<std::string> resolvedHostname,
                                 std::optional<std::string> endpointAddress, std::optional<std::string> proxyTarget,
                                 bool usesRemoteDNS)
    : id(UUID::random()),
      source(std::move(source)),
      destination(std::move(destination)),
      proxy(std::move(proxy)),
      status(status),
      startTime(startTime),
      ruleName(std::move(ruleName)),
      resolvedHostname(std::move(resolvedHostname)),
      endpointAddress(std::move(endpointAddress)),
      proxyTarget(std::move(proxyTarget)),
      usesRemoteDNS(usesRemoteDNS) {}

void to_json(nlohmann::json& j, const ProxyConnection& v) {
    j = json::ObjectWriter()
            .set("id", v.id)
            .set("source", v.source)
            .set("destination", v.destination)
            .set("proxy", v.proxy)
            .set("status", v.status)
            .set("bytesIn", v.bytesIn)
            .set("bytesOut", v.bytesOut)
            .set("startTime", v.startTime)
            .set("ruleName", v.ruleName)
            .set("resolvedHostname", v.resolvedHostname)
            .set("endpointAddress", v.endpointAddress)
            .set("proxyTarget", v.proxyTarget)
            .set("usesRemoteDNS", v.usesRemoteDNS)
            .take();
}

void from_json(const nlohmann::json& j, ProxyConnection& v) {
    json::ObjectReader r(j);
    v.id = r.required<UUID>("id");
    v.source = r.required<std::string>("source");
    v.destination = r.required<std::string>("destination");
    v.proxy = r.required<std::string>("proxy");
    v.status = r.required<ProxyConnectionStatus>("status");
    v.bytesIn = r.required<std::int64_t>("bytesIn");
    v.bytesOut = r.required<std::int64_t>("bytesOut");
    v.startTime = r.required<Date>("startTime");
    v.ruleName = r.required<std::string>("ruleName");
    v.resolvedHostname = r.optional<std::string>("resolvedHostname");
    v.endpointAddress = r.optional<std::string>("endpointAddress");
    v.proxyTarget = r.optional<std::string>("proxyTarget");
    v.usesRemoteDNS = r.optional<bool>("usesRemoteDNS").value_or(false);
}

}  // namespace kv

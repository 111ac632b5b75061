#include "public/ProxyConnection.hpp"
#include "public/ProxyConnectionView.hpp"

#include <charconv>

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

ByteBuffer encodeConnections(const std::vector<ProxyConnection>& connections) {
    std::vector<const ProxyConnection*> rows;
    rows.reserve(connections.size());
    for (const auto& c : connections) rows.push_back(&c);
    return encodeConnections(rows);
}

ByteBuffer encodeConnections(std::span<const ProxyConnection* const> connections) {
    std::vector<ProxyConnectionView> views;
    views.reserve(connections.size());
    for (const ProxyConnection* row : connections) views.push_back(ProxyConnectionView::of(*row));
    return encodeConnections(views);
}

ProxyConnectionView ProxyConnectionView::of(const ProxyConnection& c) {
    auto optional = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    return {c.id,
            c.source,
            c.destination,
            c.proxy,
            c.status,
            c.bytesIn,
            c.bytesOut,
            c.startTime,
            c.ruleName,
            optional(c.resolvedHostname),
            optional(c.endpointAddress),
            optional(c.proxyTarget),
            c.usesRemoteDNS};
}

ProxyConnection ProxyConnectionView::copy() const {
    auto optional = [](const std::optional<std::string_view>& value) {
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };
    ProxyConnection c;
    c.id = id;
    c.source = source;
    c.destination = destination;
    c.proxy = proxy;
    c.status = status;
    c.bytesIn = bytesIn;
    c.bytesOut = bytesOut;
    c.startTime = startTime;
    c.ruleName = ruleName;
    c.resolvedHostname = optional(resolvedHostname);
    c.endpointAddress = optional(endpointAddress);
    c.proxyTarget = optional(proxyTarget);
    c.usesRemoteDNS = usesRemoteDNS;
    return c;
}

ByteBuffer encodeConnections(std::span<const ProxyConnectionView> connections) {
    // Members in the order the document form writes them (by name); optionals left out when empty.
    std::string out;
    out.reserve(2 + connections.size() * 320);
    bool valid = true;
    auto text = [&](std::string_view key, std::string_view value) {
        out.append(",\"").append(key).append("\":");
        valid = json::appendString(out, value) && valid;
    };
    auto optionalText = [&](std::string_view key, const std::optional<std::string_view>& value) {
        if (value) text(key, *value);
    };
    auto number = [&](std::string_view key, std::int64_t value) {
        out.append(",\"").append(key).append("\":");
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
    };
    out.push_back('[');
    for (const ProxyConnectionView& c : connections) {
        if (out.size() > 1) out.push_back(',');
        out.append("{\"bytesIn\":");
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, c.bytesIn).ptr);
        number("bytesOut", c.bytesOut);
        text("destination", c.destination);
        optionalText("endpointAddress", c.endpointAddress);
        text("id", c.id.uuidString());
        text("proxy", c.proxy);
        optionalText("proxyTarget", c.proxyTarget);
        optionalText("resolvedHostname", c.resolvedHostname);
        text("ruleName", c.ruleName);
        text("source", c.source);
        text("startTime", json::formatDate(c.startTime));
        text("status", rawValue(c.status));
        out.append(c.usesRemoteDNS ? ",\"usesRemoteDNS\":true}" : ",\"usesRemoteDNS\":false}");
    }
    out.push_back(']');
    if (!valid) {
        // Invalid UTF-8: the document form replaces it.
        auto array = json::Json::array();
        for (const ProxyConnectionView& row : connections) array.push_back(json::encodeValue(row.copy()));
        return json::serialize(array);
    }
    return ByteBuffer(out.begin(), out.end());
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

/*
 * Gives DNS runtime events their display names, their identity and their JSON form. An event made
 * at run time gets its id in the constructor; to_json and from_json carry that id and the other
 * fields under the same keys, so a received event keeps the identity it was sent with.
 * decodeDNSRuntimeEventBatch builds on this and turns a whole payload into a list of events.
 */
#include "public/DNSRuntimeEvent.hpp"

namespace kv {

std::string_view displayName(DNSRuntimeEventKind kind) {
    switch (kind) {
        case DNSRuntimeEventKind::fakeIPAssigned: return "Fake IP";
        case DNSRuntimeEventKind::forwarded: return "Forwarded";
        case DNSRuntimeEventKind::noData: return "NODATA";
        case DNSRuntimeEventKind::servFail: return "SERVFAIL";
        case DNSRuntimeEventKind::failClosed: return "Fail Closed";
        case DNSRuntimeEventKind::skipped: return "Skipped";
    }
    // Reached when the value is none of the enumerators, such as one cast from a stray number; the
    // result is then an empty text.
    return {};
}

DNSRuntimeEvent::DNSRuntimeEvent(Date timestamp, DNSRuntimeEventKind kind, DNSRuntimeTransport transport,
                                 std::string appName, std::optional<std::string> hostname,
                                 std::optional<std::string> endpoint, std::optional<std::string> fakeIP,
                                 std::optional<std::uint16_t> qtype, std::optional<std::uint16_t> qclass,
                                 std::string detail)
    : id(UUID::random()),
      timestamp(timestamp),
      kind(kind),
      transport(transport),
      appName(std::move(appName)),
      hostname(std::move(hostname)),
      endpoint(std::move(endpoint)),
      fakeIP(std::move(fakeIP)),
      qtype(qtype),
      qclass(qclass),
      detail(std::move(detail)) {}

void to_json(nlohmann::json& j, const DNSRuntimeEvent& v) {
    j = json::ObjectWriter()
            .set("id", v.id)
            .set("timestamp", v.timestamp)
            .set("kind", v.kind)
            .set("transport", v.transport)
            .set("appName", v.appName)
            .set("hostname", v.hostname)
            .set("endpoint", v.endpoint)
            .set("fakeIP", v.fakeIP)
            .set("qtype", v.qtype)
            .set("qclass", v.qclass)
            .set("detail", v.detail)
            .take();
}

// Fields are assigned one after another, so if a later read throws, v is left with a mix of new
// and old values and should be dropped.
void from_json(const nlohmann::json& j, DNSRuntimeEvent& v) {
    json::ObjectReader r(j);
    v.id = r.required<UUID>("id");
    v.timestamp = r.required<Date>("timestamp");
    v.kind = r.required<DNSRuntimeEventKind>("kind");
    v.transport = r.required<DNSRuntimeTransport>("transport");
    v.appName = r.required<std::string>("appName");
    v.hostname = r.optional<std::string>("hostname");
    v.endpoint = r.optional<std::string>("endpoint");
    v.fakeIP = r.optional<std::string>("fakeIP");
    v.qtype = r.optional<std::uint16_t>("qtype");
    v.qclass = r.optional<std::uint16_t>("qclass");
    v.detail = r.required<std::string>("detail");
}

std::vector<DNSRuntimeEvent> decodeDNSRuntimeEventBatch(std::span<const std::uint8_t> data) {
    // Parsing stands outside the try: an error in the JSON text itself goes straight to the
    // caller, and the second form is not tried.
    json::Json document = json::parse(data);
    try {
        return json::decodeValue<std::vector<DNSRuntimeEvent>>(document);
    } catch (const json::DecodeError& asArray) {
        try {
            return {json::decodeValue<DNSRuntimeEvent>(document)};
        } catch (const json::DecodeError& asOne) {
            // Both reasons go into the message, since a payload that fits neither form does not
            // tell which one was meant.
            throw json::DecodeError(std::string("neither an event array (") + asArray.what() + ") nor one event (" +
                                    asOne.what() + ")");
        }
    }
}

}  // namespace kv

/*
 * Encodes connection rows as JSON and reads them back. The encodeConnections overloads narrow down
 * to one path: records become pointers, pointers become views, and appendConnections hands the
 * views to ConnectionsWriter, which writes bytes directly. If a text is not valid UTF-8, that
 * output is dropped and appendConnectionsDocument builds the array through to_json instead. Both
 * paths must give the same bytes for valid text, so a new member has to be added to to_json,
 * from_json, the view with its two conversions, and ConnectionsWriter::add.
 */
#include "public/ProxyConnection.hpp"
#include "public/ProxyConnectionView.hpp"

#include <charconv>
#include <utility>

namespace kv {

// Inside the parentheses a name means the parameter, not the member, so the strings taken by value
// are moved into place.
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

// The order of the set calls does not matter: nlohmann::json keeps object keys sorted, and
// ConnectionsWriter::add has to follow that sorted order.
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

// The pointers are dereferenced, so none may be null; the views borrow the rows' strings for the
// length of this call.
ByteBuffer encodeConnections(std::span<const ProxyConnection* const> connections) {
    std::vector<ProxyConnectionView> views;
    views.reserve(connections.size());
    for (const ProxyConnection* row : connections) views.push_back(ProxyConnectionView::of(*row));
    return encodeConnections(views);
}

ProxyConnectionView ProxyConnectionView::of(const ProxyConnection& c) {
    // Takes the optional by reference so that the view points into c's own string, not into a
    // temporary copy. A present but empty string stays present.
    auto optional = [](const std::optional<std::string>& value) {
        return value ? std::optional<std::string_view>(*value) : std::nullopt;
    };
    // Filled by position: the order must match the view's declaration, and two swapped strings
    // would still compile.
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

// Gives the row its own strings, so that appendConnections can keep it after the callback that
// received the view has returned.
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

namespace detail {

ConnectionsWriter::ConnectionsWriter(ByteBuffer& out) : out_(out) { out_.push_back('['); }

// A small cache with one slot per second modulo 8: second 1003 uses slot 3, and second 1008
// replaces the text of 1000 in slot 0. Negative counts wrap to large unsigned values, and -1 lands
// in slot 7. Reuse relies on formatDate giving one text for all moments of a second. The returned
// view holds only until its slot is refilled, so add() writes it out at once.
std::string_view ConnectionsWriter::dateText(Date date) {
    const auto second = std::chrono::floor<std::chrono::seconds>(date);
    auto& slot = dates_[static_cast<std::size_t>(second.time_since_epoch().count()) % dates_.size()];
    // An empty text marks a slot that has not been filled, whatever its initial second.
    if (slot.second != second || slot.text.empty()) {
        slot.text = json::formatDate(date);
        slot.second = second;
    }
    return slot.text;
}

void ConnectionsWriter::add(const ProxyConnectionView& c) {
    // Members in the order the document form writes them (by name); optionals left out when empty.
    auto raw = [&](std::string_view bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); };
    auto number = [&](std::string_view key, std::int64_t value) {
        raw(key);
        // The longest value, -9223372036854775808, takes 20 characters. to_chars writes no
        // terminator, so its end pointer gives the length.
        char digits[24];
        raw(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, value).ptr));
    };
    auto text = [&](std::string_view key, std::string_view value) {
        raw(key);
        // appendString stands left of && so that it runs even after an earlier failure; once
        // false, valid_ stays false.
        valid_ = json::appendString(out_, value) && valid_;
    };
    auto optionalText = [&](std::string_view key, const std::optional<std::string_view>& value) {
        if (value) text(key, *value);
    };
    // exchange returns the old flag and clears it, so only the first row goes without a leading
    // comma.
    number(std::exchange(first_, false) ? R"({"bytesIn":)" : R"(,{"bytesIn":)", c.bytesIn);
    number(R"(,"bytesOut":)", c.bytesOut);
    text(R"(,"destination":)", c.destination);
    // Leaving a member out keeps the commas right, because keys after the first bring their own
    // and bytesIn is written for every row.
    optionalText(R"(,"endpointAddress":)", c.endpointAddress);
    // Hexadecimal digits and dashes: nothing to escape.
    const auto id = c.id.uuidChars();
    raw(R"(,"id":")");
    raw(std::string_view(id.data(), id.size()));
    raw(R"(")");
    text(R"(,"proxy":)", c.proxy);
    optionalText(R"(,"proxyTarget":)", c.proxyTarget);
    optionalText(R"(,"resolvedHostname":)", c.resolvedHostname);
    text(R"(,"ruleName":)", c.ruleName);
    text(R"(,"source":)", c.source);
    text(R"(,"startTime":)", dateText(c.startTime));
    text(R"(,"status":)", rawValue(c.status));
    raw(c.usesRemoteDNS ? R"(,"usesRemoteDNS":true})" : R"(,"usesRemoteDNS":false})");
}

// To be called once, after the last row; with no rows the result is [].
bool ConnectionsWriter::finish() {
    out_.push_back(']');
    return valid_;
}

void appendConnectionsDocument(ByteBuffer& out, const std::vector<ProxyConnection>& rows) {
    // Invalid UTF-8: the document form replaces it.
    auto array = json::Json::array();
    for (const ProxyConnection& row : rows) array.push_back(json::encodeValue(row));
    json::appendSerialized(out, array);
}

}  // namespace detail

ByteBuffer encodeConnections(std::span<const ProxyConnectionView> connections) {
    ByteBuffer out;
    // A starting capacity only: 10 rows reserve 3202 bytes, and longer rows make the buffer grow.
    out.reserve(2 + connections.size() * 320);
    appendConnections(out, [&](const auto& add) {
        for (const ProxyConnectionView& row : connections) add(row);
    });
    return out;
}

// A throw midway leaves v partly filled; decodeValue reads into a local record, so its callers
// never see that state.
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
    // Only a missing or null member becomes false; a value of another kind, such as 1, still
    // throws.
    v.usesRemoteDNS = r.optional<bool>("usesRemoteDNS").value_or(false);
}

}  // namespace kv

#pragma once
// A connection-table row as the encoder reads it, for rows kept in another form than
// ProxyConnection (the extension's compact table); it encodes to the same JSON.

#include "public/ProxyConnection.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

struct ProxyConnectionView {
    UUID id;
    std::string_view source;
    std::string_view destination;
    std::string_view proxy;
    ProxyConnectionStatus status = ProxyConnectionStatus::connecting;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
    Date startTime{};
    std::string_view ruleName;
    std::optional<std::string_view> resolvedHostname;
    std::optional<std::string_view> endpointAddress;
    std::optional<std::string_view> proxyTarget;
    bool usesRemoteDNS = false;

    static ProxyConnectionView of(const ProxyConnection& connection);
    ProxyConnection copy() const;
};

/// The same bytes as json::encode of the rows' ProxyConnection form.
ByteBuffer encodeConnections(std::span<const ProxyConnectionView> connections);

namespace detail {
/// Writes the array of rows straight into a buffer, one row at a time.
class ConnectionsWriter {
public:
    explicit ConnectionsWriter(ByteBuffer& out);
    void add(const ProxyConnectionView& row);
    /// Closes the array; false when a text was not valid UTF-8 (the bytes must then be
    /// replaced by the document form, which substitutes such bytes).
    bool finish();

private:
    /// The date's text: rows of one table start within a few seconds, so each second's text
    /// is made once per table.
    std::string_view dateText(Date date);

    ByteBuffer& out_;
    bool first_ = true;
    bool valid_ = true;
    struct DateSlot {
        Date second = Date::min();
        std::string text;
    };
    std::array<DateSlot, 8> dates_;
};
void appendConnectionsDocument(ByteBuffer& out, const std::vector<ProxyConnection>& rows);
}  // namespace detail

/// Appends to `out` the bytes encodeConnections makes of the rows that `forEach` hands, one
/// by one, to the function it is given; no list of the rows is built. `forEach` runs again
/// (and must hand the same rows) only when a text is not valid UTF-8.
template <class ForEach>
void appendConnections(ByteBuffer& out, ForEach&& forEach) {
    const std::size_t start = out.size();
    detail::ConnectionsWriter writer(out);
    forEach([&](const ProxyConnectionView& row) { writer.add(row); });
    if (writer.finish()) return;
    out.resize(start);
    std::vector<ProxyConnection> rows;
    forEach([&](const ProxyConnectionView& row) { rows.push_back(row.copy()); });
    detail::appendConnectionsDocument(out, rows);
}

}  // namespace kv

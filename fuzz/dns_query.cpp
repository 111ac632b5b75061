// DNS wire handling: the query parser and the answers built from what it parsed.

#include "extension/dns/DNSMessage.hpp"

#include <cstdint>
#include <cstdlib>
#include <span>

namespace DNSMessage = kv::ext::DNSMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> packet(data, size);
    auto sameId = [&](const std::optional<kv::ByteBuffer>& answer) {
        if (answer && (answer->size() < 12 || (*answer)[0] != data[0] || (*answer)[1] != data[1])) std::abort();
    };
    (void)DNSMessage::tcpLengthPrefix(packet);
    // The same bytes as an upstream answer: to itself as a query, and to a fixed one.
    (void)DNSMessage::answersQuery(packet, packet);
    if (auto resolved = DNSMessage::resolvedAddresses(packet, "www.example.test"))
        if (resolved->names.empty() || resolved->names.front() != "www.example.test") std::abort();
    sameId(DNSMessage::makeServFailResponse(packet));
    auto query = DNSMessage::parseQuery(packet);
    if (!query) return 0;
    if (query->hostname().empty() || query->question().empty()) std::abort();
    sameId(DNSMessage::makeAResponse(packet, *query, "198.18.0.1", 600));
    sameId(DNSMessage::makeNoDataResponse(packet, *query));
    sameId(DNSMessage::makeServFailResponse(packet, *query));
    if (auto framed = DNSMessage::tcpFramed(packet)) {
        if (DNSMessage::tcpLengthPrefix(*framed) != size) std::abort();
    }
    return 0;
}

#include "platform/netext/RedirectOrigin.hpp"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace kv::netext {

namespace {

/// Appends one attribute (its payload padded to 4 bytes); returns where it starts.
std::size_t put(std::vector<std::uint8_t>& out, std::uint16_t type, std::span<const std::uint8_t> payload = {}) {
    const std::size_t at = out.size();
    nlattr header{static_cast<std::uint16_t>(NLA_HDRLEN + payload.size()), type};
    out.resize(at + NLA_ALIGN(header.nla_len));
    std::memcpy(out.data() + at, &header, sizeof header);
    if (!payload.empty()) std::memcpy(out.data() + at + NLA_HDRLEN, payload.data(), payload.size());
    return at;
}

/// Closes a nested attribute opened at `at`.
void endNested(std::vector<std::uint8_t>& out, std::size_t at) {
    const auto length = static_cast<std::uint16_t>(out.size() - at);
    std::memcpy(out.data() + at, &length, sizeof length);
}

void putTuple(std::vector<std::uint8_t>& out, const asio::ip::tcp::endpoint& source,
              const asio::ip::tcp::endpoint& destination) {
    const auto tuple = put(out, CTA_TUPLE_REPLY | NLA_F_NESTED);
    const auto ip = put(out, CTA_TUPLE_IP | NLA_F_NESTED);
    if (source.address().is_v4()) {
        put(out, CTA_IP_V4_SRC, source.address().to_v4().to_bytes());
        put(out, CTA_IP_V4_DST, destination.address().to_v4().to_bytes());
    } else {
        put(out, CTA_IP_V6_SRC, source.address().to_v6().to_bytes());
        put(out, CTA_IP_V6_DST, destination.address().to_v6().to_bytes());
    }
    endNested(out, ip);
    const auto proto = put(out, CTA_TUPLE_PROTO | NLA_F_NESTED);
    const std::uint8_t tcp = IPPROTO_TCP;
    put(out, CTA_PROTO_NUM, std::span(&tcp, 1));
    const std::uint16_t sourcePort = htons(source.port());
    const std::uint16_t destinationPort = htons(destination.port());
    put(out, CTA_PROTO_SRC_PORT, std::span(reinterpret_cast<const std::uint8_t*>(&sourcePort), 2));
    put(out, CTA_PROTO_DST_PORT, std::span(reinterpret_cast<const std::uint8_t*>(&destinationPort), 2));
    endNested(out, proto);
    endNested(out, tuple);
}

/// The attribute of `type` among `attributes`, or an empty span.
std::span<const std::uint8_t> find(std::span<const std::uint8_t> attributes, std::uint16_t type) {
    while (attributes.size() >= NLA_HDRLEN) {
        nlattr header;
        std::memcpy(&header, attributes.data(), sizeof header);
        if (header.nla_len < NLA_HDRLEN || header.nla_len > attributes.size()) break;
        if ((header.nla_type & NLA_TYPE_MASK) == type)
            return attributes.subspan(NLA_HDRLEN, header.nla_len - NLA_HDRLEN);
        attributes = attributes.subspan(std::min<std::size_t>(NLA_ALIGN(header.nla_len), attributes.size()));
    }
    return {};
}

}  // namespace

RedirectOrigin::RedirectOrigin() : socket_(SOCK_RAW, NETLINK_NETFILTER) {}

std::optional<asio::ip::tcp::endpoint> RedirectOrigin::source(const asio::ip::tcp::endpoint& peer,
                                                              const asio::ip::tcp::endpoint& listener) {
    if (!socket_ || peer.address().is_v4() != listener.address().is_v4()) return std::nullopt;
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> request(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
    // The reply direction of a redirected connection: from the listener to the peer.
    putTuple(request, listener, peer);
    nlmsghdr header{0, static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET), NLM_F_REQUEST, 0,
                    0};
    nfgenmsg family{static_cast<std::uint8_t>(peer.address().is_v4() ? AF_INET : AF_INET6), NFNETLINK_V0, 0};
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + NLMSG_HDRLEN, &family, sizeof family);
    if (!socket_.send(std::as_writable_bytes(std::span(request)))) return std::nullopt;
    const std::uint32_t sequence = socket_.sequence();
    std::array<std::uint8_t, 4096> buffer;
    for (;;) {
        // The kernel answers at once; the bound is for a kernel that does not.
        pollfd ready{socket_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1) return std::nullopt;
        const ssize_t got = socket_.receive(buffer);
        if (got < static_cast<ssize_t>(NLMSG_HDRLEN)) return std::nullopt;
        nlmsghdr reply;
        std::memcpy(&reply, buffer.data(), sizeof reply);
        if (reply.nlmsg_len > static_cast<std::size_t>(got) || reply.nlmsg_len < NLMSG_HDRLEN) return std::nullopt;
        if (reply.nlmsg_seq != sequence) continue;  // a late answer to an earlier question
        if (reply.nlmsg_type == NLMSG_ERROR) return std::nullopt;
        const std::size_t body = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg));
        if (reply.nlmsg_len < body) return std::nullopt;
        const std::span<const std::uint8_t> attributes(buffer.data() + body, reply.nlmsg_len - body);
        const auto original = find(attributes, CTA_TUPLE_ORIG);
        const auto ip = find(original, CTA_TUPLE_IP);
        const auto proto = find(original, CTA_TUPLE_PROTO);
        const auto port = find(proto, CTA_PROTO_SRC_PORT);
        if (port.size() != 2) return std::nullopt;
        std::uint16_t sourcePort;
        std::memcpy(&sourcePort, port.data(), 2);
        asio::ip::address address;
        if (auto v4 = find(ip, CTA_IP_V4_SRC); v4.size() == 4) {
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), v4.data(), 4);
            address = asio::ip::address_v4(bytes);
        } else if (auto v6 = find(ip, CTA_IP_V6_SRC); v6.size() == 16) {
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), v6.data(), 16);
            address = asio::ip::address_v6(bytes);
        } else {
            return std::nullopt;
        }
        return asio::ip::tcp::endpoint(address, ntohs(sourcePort));
    }
}

}  // namespace kv::netext

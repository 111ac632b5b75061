/*
 * Asks the kernel's connection tracking, over netlink, for the original source of an accepted
 * connection. The lookup goes by the reply direction, since the listener and the peer are the two
 * ends known here; putTuple writes that key and originalSource reads the other direction from the
 * answer. One socket serves all callers, so a mutex covers each request together with its answer.
 */
#include "platform/netext/RedirectOrigin.hpp"

#include <cstdint>

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kv::netext {

namespace {

using kv::async::NetlinkMessage;
using kv::async::NetlinkNext;
using kv::async::NetlinkRequest;

// Writes the reply-direction key as nested attributes, closing the inner ones before the outer.
// The family follows `source`, so both endpoints must be of the same one; source() checks that
// beforehand. Ports go in network byte order.
void putTuple(NetlinkRequest& request, const asio::ip::tcp::endpoint& source,
              const asio::ip::tcp::endpoint& destination) {
    const auto tuple = request.open(CTA_TUPLE_REPLY);
    const auto ip = request.open(CTA_TUPLE_IP);
    if (source.address().is_v4()) {
        request.attribute(CTA_IP_V4_SRC, source.address().to_v4().to_bytes());
        request.attribute(CTA_IP_V4_DST, destination.address().to_v4().to_bytes());
    } else {
        request.attribute(CTA_IP_V6_SRC, source.address().to_v6().to_bytes());
        request.attribute(CTA_IP_V6_DST, destination.address().to_v6().to_bytes());
    }
    request.close(ip);
    const auto proto = request.open(CTA_TUPLE_PROTO);
    request.attribute(CTA_PROTO_NUM, std::uint8_t{IPPROTO_TCP});
    request.attribute(CTA_PROTO_SRC_PORT, htons(source.port()));
    request.attribute(CTA_PROTO_DST_PORT, htons(destination.port()));
    request.close(proto);
    request.close(tuple);
}

/// The original source of a conntrack entry.
std::optional<asio::ip::tcp::endpoint> originalSource(const NetlinkMessage& message) {
    const auto original = message.attributes<nfgenmsg>().nested(CTA_TUPLE_ORIG);
    const auto ip = original.nested(CTA_TUPLE_IP);
    const auto port = original.nested(CTA_TUPLE_PROTO).value<std::uint16_t>(CTA_PROTO_SRC_PORT);
    // An entry without a port or an address yields nothing rather than a half-filled endpoint.
    if (!port) return std::nullopt;
    asio::ip::address address;
    if (auto v4 = ip.value<asio::ip::address_v4::bytes_type>(CTA_IP_V4_SRC)) {
        address = asio::ip::address_v4(*v4);
    } else if (auto v6 = ip.value<asio::ip::address_v6::bytes_type>(CTA_IP_V6_SRC)) {
        address = asio::ip::address_v6(*v6);
    } else {
        return std::nullopt;
    }
    return asio::ip::tcp::endpoint(address, ntohs(*port));
}

}  // namespace

// The kernel answers at once; the bound is for a kernel that does not.
RedirectOrigin::RedirectOrigin() : socket_(SOCK_RAW, NETLINK_NETFILTER, std::chrono::milliseconds(100)) {}

// If the application connected from port 40000 and the kernel changed that to 40001, `peer` has
// 40001, the reply tuple runs from the listener to 40001, and the entry's original tuple gives
// back 40000.
std::optional<asio::ip::tcp::endpoint> RedirectOrigin::source(const asio::ip::tcp::endpoint& peer,
                                                              const asio::ip::tcp::endpoint& listener) {
    if (!socket_ || peer.address().is_v4() != listener.address().is_v4()) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The subsystem fills the high byte of the type and the message the low one. Without a dump
    // flag the kernel looks up the one entry that matches the tuple.
    NetlinkRequest request(static_cast<std::uint16_t>((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET), NLM_F_REQUEST);
    request.payload(nfgenmsg{static_cast<std::uint8_t>(peer.address().is_v4() ? AF_INET : AF_INET6), NFNETLINK_V0, 0});
    // The reply direction of a redirected connection: from the listener to the peer.
    putTuple(request, listener, peer);
    if (!socket_.send(request)) return std::nullopt;
    std::optional<asio::ip::tcp::endpoint> source;
    // The first message ends the reading; if none reaches the lambda, `source` stays empty.
    socket_.answer([&](const NetlinkMessage& message) {
        source = originalSource(message);
        return NetlinkNext::stop;
    });
    return source;
}

}  // namespace kv::netext

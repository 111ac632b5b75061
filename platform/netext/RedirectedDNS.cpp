// DNS the kernel sends to loopback listeners in place of link-local resolvers: the flows to them.
#include "platform/netext/RedirectedDNS.hpp"

#include <netinet/in.h>

#include "platform/log/Log.hpp"
#include "platform/netext/ConnectionNaming.hpp"
#include "platform/netext/LinkLocalRedirect.hpp"
#include "platform/netext/ListenerReplyPath.hpp"
#include "platform/netext/UDPFlowTable.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/netext/FlowOffering.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

using detail::log;

// The clock and the offering are held by reference, so both must outlive this object; the
// link-local table, the naming and the flow table are shared.
RedirectedDNS::RedirectedDNS(NEAppProxyFlow::executor_type udpStrand, const kv::Clock& clock,
                             std::chrono::milliseconds udpIdleTimeout, std::shared_ptr<LinkLocalRedirect> linkLocal,
                             std::shared_ptr<ConnectionNaming> naming, std::shared_ptr<UDPFlowTable> udpFlows,
                             FlowOffering& offering)
    : udpStrand_(std::move(udpStrand)),
      clock_(clock),
      udpIdleTimeout_(udpIdleTimeout),
      linkLocal_(std::move(linkLocal)),
      naming_(std::move(naming)),
      udpFlows_(std::move(udpFlows)),
      offering_(offering) {}

std::optional<asio::ip::address> RedirectedDNS::redirectedResolver(const proc::ConnectionKey& key) {
    return linkLocal_->resolver(key);
}

// Looks up the resolver the kernel noted, then has the connection's owner identified and the
// connection offered as a flow to that resolver.
void RedirectedDNS::redirectedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                                  const asio::ip::tcp::endpoint& listener) {
    // The kernel noted the connection as it went: to the listener.
    const proc::ConnectionKey key{IPPROTO_TCP, {peer.address(), peer.port()}, {listener.address(), listener.port()}};
    auto resolver = redirectedResolver(key);
    if (!resolver) {
        // A zero linger time makes the close at the end of this scope send a reset instead of an
        // orderly end, so the client sees a failure at once.
        std::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        KV_DEBUG(log(), "capture: a DNS connection without a noted resolver was reset");
        return;
    }
    // The lookup gives an address only; the port is the standard DNS one.
    const asio::ip::tcp::endpoint destination(*resolver, 53);
    // Shared ownership lets the socket outlive this call for as long as the offer holds on to it.
    auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    naming_->identify(key, offering_.offerOnItsStrand(holder, destination, *resolver));
}

// Feeds a datagram to the live flow of its source, or starts a flow with it as the first data.
void RedirectedDNS::redirectedDatagram(const asio::ip::udp::endpoint& source, ByteBuffer data,
                                       const std::shared_ptr<asio::ip::udp::socket>& listener) {
    // A live flow's datagrams go to the resolver its first was sent to, which it carries.
    auto live = udpFlows_->live(source);
    // Only without a live flow, or with one that carries no resolver, does the kernel's note have
    // to be looked up.
    auto resolver = live ? live->metaData().redirectedResolver : std::nullopt;
    if (!resolver) {
        std::error_code ec;
        const auto local = listener->local_endpoint(ec);
        if (ec) return;
        // The key's remote end is the listener's own address, since the kernel had already
        // replaced the resolver's when it noted the datagram.
        resolver =
            redirectedResolver({IPPROTO_UDP, {source.address(), source.port()}, {local.address(), local.port()}});
    }
    if (!resolver) {
        KV_DEBUG(log(), "capture: a DNS datagram without a noted resolver was dropped");
        return;
    }
    const asio::ip::udp::endpoint destination(*resolver, 53);
    if (live) {
        detail::FlowAccess::deliver(*live, std::move(data), destination);
        return;
    }
    // Stored in the flow so that later datagrams from this source find their resolver in the
    // metadata, without another lookup.
    NEFlowMetaData carried;
    carried.redirectedResolver = resolver;
    auto flow = std::make_shared<NEAppProxyUDPFlow>(
        udpStrand_, source, makeHostEndpoint(destination.address(), destination.port()), std::move(carried),
        std::make_unique<ListenerReplyPath>(listener, source), udpIdleTimeout_, clock_);
    offering_.startUDPFlow(flow, source, destination, std::move(data));
}

}  // namespace kv::netext

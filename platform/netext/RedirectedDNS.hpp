#pragma once
// DNS to link-local resolvers that the kernel sent to the capture's loopback listeners: the
// resolver each connection or datagram meant, and a flow to it offered as any captured one.
// Connections arrive on the TCP strand (the provider's), datagrams on the UDP strand, where the
// flow table is read.

#include <memory>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/base/ClockTime.hpp"
#include "platform/netext/Flow.hpp"
#include "platform/netext/detail/CaptureSink.hpp"
#include "platform/netext/detail/HostPart.hpp"

namespace kv::proc {
struct ConnectionKey;
}

namespace kv::netext {

class ConnectionNaming;
class FlowOffering;
class LinkLocalRedirect;
class UDPFlowTable;

class RedirectedDNS final : public detail::RedirectedDNSSink, public detail::HostPart<RedirectedDNS> {
public:
    /// `linkLocal` and `naming`: shared with the host. `udpFlows`: the UDP strand's.
    RedirectedDNS(NEAppProxyFlow::executor_type udpStrand, const kv::Clock& clock,
                  std::chrono::milliseconds udpIdleTimeout, std::shared_ptr<LinkLocalRedirect> linkLocal,
                  std::shared_ptr<ConnectionNaming> naming, std::shared_ptr<UDPFlowTable> udpFlows,
                  FlowOffering& offering);

    void redirectedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                       const asio::ip::tcp::endpoint& listener) override;
    void redirectedDatagram(const asio::ip::udp::endpoint& source, ByteBuffer data,
                            const std::shared_ptr<asio::ip::udp::socket>& listener) override;

private:
    /// The resolver the socket of `key.local` meant to reach, with the interface as its scope.
    std::optional<asio::ip::address> redirectedResolver(const proc::ConnectionKey& key);

    NEAppProxyFlow::executor_type udpStrand_;
    const kv::Clock& clock_;
    const std::chrono::milliseconds udpIdleTimeout_;
    const std::shared_ptr<LinkLocalRedirect> linkLocal_;
    const std::shared_ptr<ConnectionNaming> naming_;
    std::shared_ptr<UDPFlowTable> udpFlows_;
    FlowOffering& offering_;
};

}  // namespace kv::netext

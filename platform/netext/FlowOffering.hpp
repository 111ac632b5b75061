#pragma once
// The flow offering: each captured flow is named and offered to the provider, and what it
// declines is handed back. A TCP flow is accepted, named and offered on its flow loop's strand
// (or, where its process must be looked up, named on the identity thread and offered back on that
// strand); a datagram is taken on the UDP strand, where its UDP flow starts and the flow table is
// kept, and the flow is offered on the provider strand once named.

#include <future>
#include <memory>
#include <optional>

#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/base/ClockTime.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/netext/detail/CaptureSink.hpp"
#include "platform/netext/detail/HostPart.hpp"

namespace kv::netext {
class HostLearning;
}

namespace kv::netext {

class ConnectionNaming;
class TunnelState;
class UDPFlowTable;

class FlowOffering final : public detail::CaptureSink, public detail::HostPart<FlowOffering> {
public:
    /// `handBack`: how declined flows are handed back (the answers their processes received are
    /// added here). `naming`: shared with the host. `udpFlows`: the UDP strand's.
    FlowOffering(NETransparentProxyProvider::executor_type providerStrand, NEAppProxyFlow::executor_type udpStrand,
                 const kv::Clock& clock, std::chrono::milliseconds udpIdleTimeout, HandBackOptions handBack,
                 std::shared_ptr<ConnectionNaming> naming, std::shared_ptr<HostLearning> learning,
                 std::shared_ptr<UDPFlowTable> udpFlows, const TunnelState& state);

    /// Offers a TCP flow to `provider` (none: handed back), on any thread: the flow's own strand
    /// where it came from the capture.
    void offerTCP(const std::shared_ptr<NETransparentProxyProvider>& provider, asio::ip::tcp::socket socket,
                  asio::ip::tcp::endpoint destination, NEFlowMetaData metaData,
                  std::shared_ptr<std::promise<bool>> answer = nullptr);

    /// On the provider strand: offers a UDP flow to the provider that takes flows.
    void offerUDP(const std::shared_ptr<NEAppProxyUDPFlow>& flow, std::optional<NWHostEndpoint> endpoint,
                  std::shared_ptr<std::promise<bool>> answer = nullptr);

    /// What takes the connection's process once it is known, here or from the identity thread:
    /// the connection is named and offered on its socket's strand. `resolver`: DNS the kernel
    /// sent to a listener, for that link-local resolver.
    auto offerOnItsStrand(const std::shared_ptr<asio::ip::tcp::socket>& holder,
                          const asio::ip::tcp::endpoint& destination,
                          std::optional<asio::ip::address> resolver = std::nullopt) {
        return [self = share(), holder, destination, resolver](NEFlowMetaData metaData) {
            metaData.redirectedResolver = resolver;
            asio::dispatch(holder->get_executor(),
                           [self, holder, destination, metaData = std::move(metaData)]() mutable {
                               self->nameAndOffer(holder, destination, std::move(metaData));
                           });
        };
    }

    void capturedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                     const asio::ip::tcp::endpoint& destination) override;

    /// On the UDP strand: a datagram from `source` to `destination`, from either backend.
    void capturedDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          ByteBuffer data) override;

    /// On the UDP strand: keeps `flow` in the table, delivers its first datagram, names it and
    /// offers it.
    void startUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow, const asio::ip::udp::endpoint& source,
                      const asio::ip::udp::endpoint& destination, ByteBuffer data);

private:
    /// On the accepting strand: names the connection and offers it there, where it is relayed.
    void nameAndOffer(const std::shared_ptr<asio::ip::tcp::socket>& holder, const asio::ip::tcp::endpoint& destination,
                      NEFlowMetaData metaData);

    HandBackOptions handBackOptions() const;

    NETransparentProxyProvider::executor_type providerStrand_;
    NEAppProxyFlow::executor_type udpStrand_;
    const kv::Clock& clock_;
    const std::chrono::milliseconds udpIdleTimeout_;
    const HandBackOptions handBack_;
    const std::shared_ptr<ConnectionNaming> naming_;
    std::shared_ptr<HostLearning> learning_;
    std::shared_ptr<UDPFlowTable> udpFlows_;
    const TunnelState& state_;
};

}  // namespace kv::netext

// The memory backend's entry: flows a test offers, named and offered as captured ones.
#include "platform/netext/MemoryInjector.hpp"

#include <asio/post.hpp>

#include "platform/netext/CaptureSettings.hpp"
#include "platform/netext/ConnectionNaming.hpp"
#include "platform/netext/FlowOffering.hpp"
#include "platform/netext/TunnelState.hpp"

namespace kv::netext {

// The io context, clock, offering and state are held by reference and must outlive this object and
// the handlers it posts, since those use the offering and state later, on the strand.
MemoryInjector::MemoryInjector(asio::io_context& io, NETransparentProxyProvider::executor_type providerStrand,
                               const kv::Clock& clock, std::chrono::milliseconds udpIdleTimeout,
                               std::shared_ptr<ConnectionNaming> naming, FlowOffering& offering,
                               const TunnelState& state, std::shared_ptr<const CaptureSettings> settings)
    : io_(io),
      providerStrand_(std::move(providerStrand)),
      clock_(clock),
      udpIdleTimeout_(udpIdleTimeout),
      naming_(std::move(naming)),
      offering_(offering),
      state_(state),
      settings_(std::move(settings)) {}

void MemoryInjector::offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                                      std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) {
    // The naming step and the callback both need the one move-only socket, so they share it
    // through a holder, which keeps it open until the offer.
    auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    naming_->nameHost(holder, destination, ConnectionNaming::metaDataOf(token),
                      [self = share(), holder, destination, answer](NEFlowMetaData named) {
                          // The hop to the strand comes before offeredTo() is read, so the flow
                          // goes to whatever the state names when the offer is made, not when the
                          // test made the flow.
                          asio::post(self->providerStrand_,
                                     [self, holder, destination, answer, named = std::move(named)]() mutable {
                                         // Moving the socket out empties the holder, so this
                                         // handler can offer the flow only once.
                                         self->offering_.offerTCP(self->state_.offeredTo(), std::move(*holder),
                                                                  destination, std::move(named), answer);
                                     });
                      });
}

void MemoryInjector::offerCapturedUDP(std::shared_ptr<NEAppProxyUDPFlow> flow, asio::ip::udp::endpoint destination,
                                      std::shared_ptr<std::promise<bool>> answer) {
    // No naming step here: the flow goes to the strand as it came, and the caller learns the
    // outcome only through the promise.
    asio::post(providerStrand_, [self = share(), flow = std::move(flow), destination, answer] {
        self->offering_.offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()), answer);
    });
}

// Runs on the caller's thread, with no hop to the strand.
std::optional<CaptureRuleSet> MemoryInjector::memoryRules() const { return settings_->memoryRules(); }

}  // namespace kv::netext

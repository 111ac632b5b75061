// Captured flows offered to the provider: TCP and UDP flows made, named and handed back when declined.
#include "platform/netext/FlowOffering.hpp"

#include <netinet/in.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "platform/log/Log.hpp"
#include "platform/netext/ConnectionNaming.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/netext/TransparentReplyPath.hpp"
#include "platform/netext/UDPFlowTable.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/netext/detail/HostLog.hpp"
#include "platform/netext/detail/ProviderCalls.hpp"
#include "platform/netext/TunnelState.hpp"

namespace kv::netext {

using detail::log;

// Turns captured connections and datagrams into flows, offers them to the provider and starts a
// hand-back for those it declines untouched. A connection passes from capturedTCP through naming
// to nameAndOffer and offerTCP. A datagram goes to its source's live flow, or starts one in
// startUDPFlow that reaches offerUDP once its process is identified. Each stage hops to the strand
// that owns what it touches, and the provider is looked up only when the offer is made. The clock
// and the tunnel state are held by reference, so both must outlive this object.
FlowOffering::FlowOffering(NETransparentProxyProvider::executor_type providerStrand,
                           NEAppProxyFlow::executor_type udpStrand, const kv::Clock& clock,
                           std::chrono::milliseconds udpIdleTimeout, HandBackOptions handBack,
                           std::shared_ptr<ConnectionNaming> naming, std::shared_ptr<HostLearning> learning,
                           std::shared_ptr<UDPFlowTable> udpFlows, const TunnelState& state)
    : providerStrand_(std::move(providerStrand)),
      udpStrand_(std::move(udpStrand)),
      clock_(clock),
      udpIdleTimeout_(udpIdleTimeout),
      handBack_(std::move(handBack)),
      naming_(std::move(naming)),
      learning_(std::move(learning)),
      udpFlows_(std::move(udpFlows)),
      state_(state) {}

void FlowOffering::offerTCP(const std::shared_ptr<NETransparentProxyProvider>& provider, asio::ip::tcp::socket socket,
                            asio::ip::tcp::endpoint destination, NEFlowMetaData metaData,
                            std::shared_ptr<std::promise<bool>> answer) {
    if (!provider) {
        // The tunnel stops: a connection the rules did not decide is not sent on.
        std::error_code ignored;
        // A zero linger makes the close send a reset, so the application sees a failure rather
        // than an orderly end with no data.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        if (answer) answer->set_value(false);
        return;
    }
    // The flow owns the socket from here on; a hand-back later takes it out of the flow.
    auto flow = std::make_shared<NEAppProxyTCPFlow>(std::move(socket), destination, std::move(metaData));
    // Assigned only when the handler returns, so one that throws leaves it false, which counts as
    // declined.
    bool taken = false;
    detail::guarded(
        "handleNewFlow", [&] { taken = provider->handleNewFlow(flow); }, [] {});
    // Reports the provider's choice alone, before any hand-back starts. A promise accepts one
    // value, so each path through this method sets it once.
    if (answer) answer->set_value(taken);
    if (taken) return;
    // Runs inline when the caller is already on the flow's strand, and is queued there otherwise.
    asio::dispatch(flow->executor(), [self = share(), flow] {
        // A provider may have opened or closed the flow before returning false; relaying it as
        // well would put two users on one socket.
        if (!detail::FlowAccess::isUntouched(*flow)) {
            KV_WARNING(log(), "tunnel: a flow the provider opened or closed was answered false; not handed back");
            return;
        }
        startTCPHandBack(flow, self->handBackOptions());
    });
}

void FlowOffering::offerUDP(const std::shared_ptr<NEAppProxyUDPFlow>& flow, std::optional<NWHostEndpoint> endpoint,
                            std::shared_ptr<std::promise<bool>> answer) {
    // Read at offer time, not at capture: a flow whose naming outlasted the tunnel is ended here
    // instead of offered.
    const auto provider = state_.offeredTo();
    if (!provider) {
        // As for TCP: what the rules did not decide is not sent on.
        asio::dispatch(flow->executor(), [flow] { detail::FlowAccess::end(*flow); });
        if (answer) answer->set_value(false);
        return;
    }
    bool taken = false;
    detail::guarded(
        "handleNewUDPFlow", [&] { taken = provider->handleNewUDPFlow(flow, endpoint); }, [] {});
    if (answer) answer->set_value(taken);
    if (taken) return;
    // The caller is on the provider strand, while the flow's state belongs to its own, so the
    // untouched check has to wait for this hop.
    asio::dispatch(flow->executor(), [self = share(), flow] {
        if (!detail::FlowAccess::isUntouched(*flow)) {
            KV_WARNING(log(), "tunnel: a UDP flow the provider opened or closed was answered false; not handed back");
            return;
        }
        startUDPHandBack(flow, self->handBackOptions());
    });
}

void FlowOffering::capturedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                               const asio::ip::tcp::endpoint& destination) {
    // A socket can only be moved, yet the naming step and the callback both need it, possibly
    // after this method has returned; they share it through the holder.
    auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    proc::ConnectionKey key{IPPROTO_TCP, {peer.address(), peer.port()}, {destination.address(), destination.port()}};
    // Noted by the kernel where it connected, or a program that connected lately and is known
    // from the caches: named, offered and relayed in this turn of the accepting strand.
    // Others wait for the identity thread, and come back to that strand.
    naming_->identifyRedirected(key, *holder, offerOnItsStrand(holder, destination));
}

void FlowOffering::nameAndOffer(const std::shared_ptr<asio::ip::tcp::socket>& holder,
                                const asio::ip::tcp::endpoint& destination, NEFlowMetaData metaData) {
    naming_->nameHost(holder, destination, std::move(metaData),
                      [self = share(), holder, destination](NEFlowMetaData named) {
                          // Empties the holder, so this callback may run only once.
                          self->offerTCP(self->state_.offeredTo(), std::move(*holder), destination, std::move(named));
                      });
}

void FlowOffering::capturedDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                                    ByteBuffer data) {
    if (auto flow = udpFlows_->live(source)) {
        detail::FlowAccess::deliver(*flow, std::move(data), destination);
        return;
    }
    // The flow will own this reply path, so a strong reference here would let the flow keep the
    // whole offering alive.
    auto reply = std::make_unique<TransparentReplyPath>(
        udpStrand_, source,
        [weakSelf = weakShare()](const asio::ip::udp::endpoint& sender, const asio::ip::udp::endpoint& server,
                                 ByteBuffer bytes) {
            if (auto self = weakSelf.lock()) self->capturedDatagram(sender, server, std::move(bytes));
        });
    // The flow needs its reply path at construction and the reply path needs the flow, so the raw
    // pointer is kept before ownership moves and the link is closed afterwards.
    auto* replyPath = reply.get();
    auto flow = std::make_shared<NEAppProxyUDPFlow>(udpStrand_, source,
                                                    makeHostEndpoint(destination.address(), destination.port()),
                                                    NEFlowMetaData{}, std::move(reply), udpIdleTimeout_, clock_);
    replyPath->setFlow(flow);
    startUDPFlow(flow, source, destination, std::move(data));
}

void FlowOffering::startUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow, const asio::ip::udp::endpoint& source,
                                const asio::ip::udp::endpoint& destination, ByteBuffer data) {
    // Added before identification starts, so a second datagram arriving meanwhile finds this flow
    // instead of starting another.
    udpFlows_->add(flow, source);
    detail::FlowAccess::deliver(*flow, std::move(data), destination);
    proc::ConnectionKey key{
        IPPROTO_UDP, {source.address(), source.port()}, {destination.address(), destination.port()}};
    auto offer = [self = share(), flow, destination](NEFlowMetaData metaData) {
        // On the flow's strand, where its later datagrams read the resolver it carries.
        asio::dispatch(flow->executor(), [self, flow, destination, metaData = std::move(metaData)]() mutable {
            // The identified metadata replaces the flow's whole set, so the resolver already on
            // the flow is carried over first or it would be lost.
            metaData.redirectedResolver = flow->metaData().redirectedResolver;
            detail::FlowAccess::setMetaData(*flow, std::move(metaData));
            // Queued only after the metadata is set, so the provider sees the flow already named.
            asio::post(self->providerStrand_, [self, flow, destination] {
                self->offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()));
            });
        });
    };
    naming_->identify(key, std::move(offer));
}

HandBackOptions FlowOffering::handBackOptions() const {
    // Works on a copy: the stored options are const and shared by every hand-back.
    auto handBack = handBack_;
    // What the flow's own process learned from the DNS answers the extension forwarded to it.
    handBack.processAnswer = [self = weakShare()](const NEAppProxyTCPFlow& flow) -> std::optional<ProcessAnswer> {
        auto host = self.lock();
        // An empty result leaves the connector with the name from the first bytes, if there is
        // one.
        if (!host || !host->learning_->capturesHostNames()) return std::nullopt;
        const auto process = lookupProcessOf(flow.metaData().sourceAppAuditToken);
        if (!process) return std::nullopt;
        const auto& metaData = flow.metaData();
        // The name seen in the first bytes wins, then the remote hostname unless it was guessed.
        // With no first-bytes name and a guessed hostname, the lookup runs on process and address
        // alone.
        auto preferred = metaData.firstBytesHostname;
        if (!preferred && !metaData.remoteHostnameGuessed) preferred = metaData.remoteHostname;
        auto answer = host->learning_->answerOf(*process, flow.remoteAddress().address(), preferred);
        if (!answer) return std::nullopt;
        return ProcessAnswer{std::move(answer->name), std::move(answer->addresses)};
    };
    return handBack;
}

}  // namespace kv::netext

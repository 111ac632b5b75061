// Captured flows offered to the provider: TCP and UDP flows made, named and handed back when declined.
#include <netinet/in.h>

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include "platform/log/Log.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/TransparentReplyPath.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/netext/detail/HostLog.hpp"
#include "platform/netext/detail/ProviderCalls.hpp"
#include "platform/netext/detail/TunnelHostImpl.hpp"

namespace kv::netext {

namespace {

using detail::FlowAccess;
using detail::TransparentReplyPath;

using detail::log;

}  // namespace

// Gives the flow to the provider and hands it back when declined. When an answer is asked for, it
// gets one value: false without a provider, otherwise what the provider returned. The socket is
// moved into the flow only once there is a provider, so the early exit still owns it and can reset
// it.
void TunnelHostImpl::offerTCP(const std::shared_ptr<NETransparentProxyProvider>& provider, asio::ip::tcp::socket socket,
                              asio::ip::tcp::endpoint destination, NEFlowMetaData metaData,
                              std::shared_ptr<std::promise<bool>> answer) {
    if (!provider) {
        // The tunnel stops: a connection the rules did not decide is not sent on.
        std::error_code ignored;
        // A linger time of zero makes close drop the connection with a reset instead of an orderly
        // end, so the application sees a failure and not an empty reply. Errors are ignored
        // because the socket is discarded either way.
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
        if (answer) answer->set_value(false);
        return;
    }
    auto flow = std::make_shared<NEAppProxyTCPFlow>(std::move(socket), destination, std::move(metaData));
    // Starts as declined: if the guarded call ends without assigning it, the flow goes on to the
    // hand-back.
    bool taken = false;
    detail::guarded(
        "handleNewFlow", [&] { taken = provider->handleNewFlow(flow); }, [] {});
    // Set before the hand-back begins, so whoever waits learns only the provider's decision, not
    // whether the upstream connection succeeded.
    if (answer) answer->set_value(taken);
    if (taken) return;
    // The check and the hand-back run on the flow's own executor, and the captured share keeps the
    // host alive until then.
    asio::dispatch(flow->executor(), [self = shared_from_this(), flow] {
        if (!FlowAccess::isUntouched(*flow)) {
            KV_WARNING(log(), "tunnel: a flow the provider opened or closed was answered false; not handed back");
            return;
        }
        startTCPHandBack(flow, self->handBackOptions());
    });
}

void TunnelHostImpl::offerUDP(const std::shared_ptr<NEAppProxyUDPFlow>& flow, std::optional<NWHostEndpoint> endpoint,
                              std::shared_ptr<std::promise<bool>> answer) {
    // Read when the offer runs, not when it was queued, so a stop in between ends the flow here.
    const auto provider = state_.offeredTo();
    if (!provider) {
        // As for TCP: what the rules did not decide is not sent on.
        asio::dispatch(flow->executor(), [flow] { FlowAccess::end(*flow); });
        if (answer) answer->set_value(false);
        return;
    }
    bool taken = false;
    detail::guarded(
        "handleNewUDPFlow", [&] { taken = provider->handleNewUDPFlow(flow, endpoint); }, [] {});
    if (answer) answer->set_value(taken);
    if (taken) return;
    asio::dispatch(flow->executor(), [self = shared_from_this(), flow] {
        if (!FlowAccess::isUntouched(*flow)) {
            KV_WARNING(log(), "tunnel: a UDP flow the provider opened or closed was answered false; not handed back");
            return;
        }
        startUDPHandBack(flow, self->handBackOptions());
    });
}

void TunnelHostImpl::capturedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                                 const asio::ip::tcp::endpoint& destination) {
    // The socket can only be moved, while naming may finish later through copyable callbacks; a
    // shared holder carries it across them.
    auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    // The key is written from the application's side: a connection from its port 40000 to port 443
    // has 40000 first and 443 second.
    proc::ConnectionKey key{IPPROTO_TCP, {peer.address(), peer.port()}, {destination.address(), destination.port()}};
    // Noted by the kernel where it connected, or a program that connected lately and is known
    // from the caches: named, offered and relayed in this turn of the accepting strand.
    // Others wait for the identity thread, and come back to that strand.
    naming_->identifyRedirected(key, *holder, offerOnItsStrand(holder, destination));
}

void TunnelHostImpl::nameAndOffer(const std::shared_ptr<asio::ip::tcp::socket>& holder,
                                  const asio::ip::tcp::endpoint& destination, NEFlowMetaData metaData) {
    naming_->nameHost(holder, destination, std::move(metaData),
                      [self = shared_from_this(), holder, destination](NEFlowMetaData named) {
                          // The provider is looked up only now, so a connection whose tunnel
                          // stopped while it was being named is reset. The move empties the shared
                          // holder, so this callback may run only once.
                          self->offerTCP(self->state_.offeredTo(), std::move(*holder), destination, std::move(named));
                      });
}

void TunnelHostImpl::capturedDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                                      ByteBuffer data) {
    // Flows are found by source alone. An application socket on port 5000 that sends to one
    // server's port 53 and then to another's port 443 uses one flow, and each datagram is
    // delivered with its own destination.
    if (auto flow = udpFlows_->live(source)) {
        FlowAccess::deliver(*flow, std::move(data), destination);
        return;
    }
    auto reply = std::make_unique<TransparentReplyPath>(
        udpStrand_, source,
        [weakSelf = weak_from_this()](const asio::ip::udp::endpoint& sender, const asio::ip::udp::endpoint& server,
                                      ByteBuffer bytes) {
            // Datagrams that arrive through the reply path take the same route as captured ones:
            // they join the live flow of their sender or start a new one. The weak share keeps the
            // reply path, which the flow owns, from holding the host alive.
            if (auto self = weakSelf.lock()) self->capturedDatagram(sender, server, std::move(bytes));
        });
    // Kept because the flow takes ownership of the reply path while the path in turn needs the
    // flow, which does not exist yet; the pointer stays valid through the flow.
    auto* replyPath = reply.get();
    auto flow = std::make_shared<NEAppProxyUDPFlow>(
        udpStrand_, source, makeHostEndpoint(destination.address(), destination.port()), NEFlowMetaData{},
        std::move(reply), options_.udpIdleTimeout, clock_);
    replyPath->setFlow(flow);
    startUDPFlow(flow, source, destination, std::move(data));
}

void TunnelHostImpl::startUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow, const asio::ip::udp::endpoint& source,
                                  const asio::ip::udp::endpoint& destination, ByteBuffer data) {
    // Entered in the table before identification, which may finish later, so that further
    // datagrams from this source find this flow instead of making a second one.
    udpFlows_->add(flow, source);
    FlowAccess::deliver(*flow, std::move(data), destination);
    // Built from the first datagram's destination; later destinations on the same flow do not
    // cause another identification.
    proc::ConnectionKey key{
        IPPROTO_UDP, {source.address(), source.port()}, {destination.address(), destination.port()}};
    auto offer = [self = shared_from_this(), flow, destination](NEFlowMetaData metaData) {
        // On the flow's strand, where its later datagrams read the resolver it carries.
        asio::dispatch(flow->executor(), [self, flow, destination, metaData = std::move(metaData)]() mutable {
            // Setting the metadata replaces all of it, so the resolver already on the flow is
            // copied into the new value first.
            metaData.redirectedResolver = flow->metaData().redirectedResolver;
            FlowAccess::setMetaData(*flow, std::move(metaData));
            // The offer moves on to the provider strand only after the metadata is in place, so
            // the provider sees the identified flow.
            asio::post(self->providerStrand_, [self, flow, destination] {
                self->offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()));
            });
        });
    };
    naming_->identify(key, std::move(offer));
}

std::optional<std::string> TunnelHostImpl::learnedHostname(const asio::ip::address& address) {
    return learning_.hostname(address);
}

asio::io_context& TunnelHostImpl::captureLoop() { return io_; }

std::chrono::milliseconds TunnelHostImpl::udpIdleTimeout() const { return options_.udpIdleTimeout; }

const kv::Clock& TunnelHostImpl::clock() const { return clock_; }

// Entry for a connection whose owner is supplied by the caller: it skips identification, goes
// straight to host naming and is then offered on the provider strand. The answer is set there, so
// waiting for it on that strand would block the offer itself.
void TunnelHostImpl::offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                                      std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) {
    auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    naming_->nameHost(
        holder, destination, detail::ConnectionNaming::metaDataOf(token, {}),
        [self = shared_from_this(), holder, destination, answer](NEFlowMetaData named) {
            asio::post(self->providerStrand_, [self, holder, destination, answer, named = std::move(named)]() mutable {
                self->offerTCP(self->state_.offeredTo(), std::move(*holder), destination, std::move(named), answer);
            });
        });
}

// The flow is offered with the metadata it already carries; neither identification nor naming runs
// here.
void TunnelHostImpl::offerCapturedUDP(std::shared_ptr<NEAppProxyUDPFlow> flow, asio::ip::udp::endpoint destination,
                                      std::shared_ptr<std::promise<bool>> answer) {
    asio::post(providerStrand_, [self = shared_from_this(), flow = std::move(flow), destination, answer] {
        self->offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()), answer);
    });
}

HandBackOptions TunnelHostImpl::handBackOptions() const {
    HandBackOptions handBack;
    handBack.connectTimeout = options_.connectTimeout;
    // Only the memory backend does without the mark, as it has no kernel rules that the upstream
    // connection could meet.
    handBack.requireMark = !isMemory();
    handBack.clock = &clock_;
    // A weak share, since the hand-back may outlast the host; once the host is gone the name
    // simply has no learned addresses.
    handBack.learnedAddresses = [self = weak_from_this()](const std::string& name) {
        auto host = self.lock();
        return host ? host->learning_.addresses(name) : std::vector<asio::ip::address>{};
    };
    handBack.relay = options_.handBackRelay;
    handBack.allowed = options_.handBackAllowed;
    return handBack;
}

}  // namespace kv::netext

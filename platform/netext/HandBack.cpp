#include "platform/netext/HandBack.hpp"

#include <sys/socket.h>

#include "platform/log/Log.hpp"
#include "platform/netext/HandBackAttempts.hpp"
#include "platform/netext/HandBackSockets.hpp"
#include "platform/netext/SocketUser.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/netext/detail/HostLog.hpp"

// A declined connection's way to its destination: the attempts (HandBackAttempts), among the
// other addresses its application had (HandBackAddresses), then the relay it is given. Datagrams:
// HandBackDatagrams.cpp.

namespace kv::netext {

namespace {

using detail::log;
using handback::reset;
using handback::unmapped;

/// The application's address as its connection came from it (an IPv4 one unmapped).
std::optional<asio::ip::address> sourceOf(int fd) {
    asio::ip::tcp::endpoint peer;
    auto size = static_cast<socklen_t>(peer.capacity());
    if (fd < 0 || ::getpeername(fd, peer.data(), &size) != 0) return std::nullopt;
    peer.resize(size);
    return unmapped(peer.address());
}

}  // namespace

void startTCPHandBack(std::shared_ptr<NEAppProxyTCPFlow> flow, const HandBackOptions& options) {
    auto executor = flow->executor();
    // The bytes go through the extension's relay, as a proxied connection's do.
    auto connected = [flow, relay = options.relay](asio::ip::tcp::socket upstream) {
        std::error_code ignored;
        upstream.set_option(asio::ip::tcp::no_delay(true), ignored);
        if (!relay) {
            KV_ERROR(log(), "hand-back: no relay to carry the connection");
            reset(upstream);
            auto application = detail::FlowAccess::takeSocket(*flow);
            return reset(application);
        }
        // The application may have gone meanwhile.
        if (flow->openNow()) return reset(upstream);
        relay->relay(flow, std::move(upstream));
    };
    // Other addresses only where the provider's Direct holds for them: a flow declined without a
    // decision goes to its destination alone.
    handback::OtherAddresses others;
    const auto& decision = flow->metaData().decision;
    if (decision && decision->action == FlowDecision::Action::direct) {
        if (options.processAnswer)
            others.processAnswer = [flow, answer = options.processAnswer] { return answer(*flow); };
        others.firstBytesName = flow->metaData().firstBytesHostname;
        others.decisionHolds = decision->holdsAt;
    }
    auto failed = [flow] {
        auto application = detail::FlowAccess::takeSocket(*flow);
        reset(application);
    };
    handback::connectAttempts(executor, flow->remoteAddress(), std::move(others), sourceOf(flow->nativeHandle()),
                              socketUserOf(flow->metaData()), options, std::move(connected), std::move(failed));
}

}  // namespace kv::netext

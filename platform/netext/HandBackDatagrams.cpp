/*
 * Relays an application's datagrams to the endpoints it addressed and carries the answers back,
 * with one connected UDP socket per endpoint. The run loop reads batches from the flow and finds
 * or opens the socket for each datagram's target. Opening one also spawns a coroutine that writes
 * that endpoint's answers to the flow. All of these run on the flow's executor and share the map
 * of sockets. The end of reading closes the sockets, which ends the waiting coroutines.
 */
#include "platform/netext/HandBack.hpp"

#include <map>
#include <memory>
#include <vector>

#include <asio/ip/udp.hpp>

#include "platform/async/Spawn.hpp"
#include "platform/async/UseTuple.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/DatagramIO.hpp"
#include "platform/netext/HandBackSockets.hpp"
#include "platform/netext/detail/HostLog.hpp"

// The hand-back of an application's datagrams: each to the endpoint it was sent to, from a socket
// of the application's user, and the answers back.

namespace kv::netext {

namespace {

using detail::log;
using handback::openOutgoing;
using kv::async::useTuple;

class DatagramRelay : public std::enable_shared_from_this<DatagramRelay> {
public:
    DatagramRelay(std::shared_ptr<NEAppProxyUDPFlow> flow, HandBackOptions options)
        : flow_(std::move(flow)), options_(options) {}

    asio::awaitable<void> run() {
        // Keeps the relay alive while this coroutine is suspended.
        auto self = shared_from_this();
        if (auto [ec] = co_await flow_->open(useTuple); ec) co_return;
        for (;;) {
            auto [ec, datagrams] = co_await flow_->readDatagrams(useTuple);
            // An empty batch ends the relay just as a read error does.
            if (ec || datagrams.empty()) break;
            for (auto& datagram : datagrams) {
                auto target = parseHostEndpoint(datagram.endpoint);
                // A datagram whose endpoint does not parse is skipped; the rest of the batch still
                // goes out.
                if (!target) continue;
                auto* upstream = upstreamFor(*target);
                if (!upstream) continue;
                std::error_code sendError;
                upstream->send(asio::buffer(datagram.data), 0, sendError);  // UDP: a full buffer drops
            }
        }
        // Closing cancels the wait each answers coroutine is suspended in, so that it returns.
        for (auto& [target, socket] : upstreams_) {
            std::error_code ignored;
            socket->close(ignored);
        }
        flow_->closeReadWithError();
        flow_->closeWriteWithError();
    }

private:
    // Returns null when the socket cannot be set up. Nothing is stored then, so the next datagram
    // to that target tries again.
    asio::ip::udp::socket* upstreamFor(const asio::ip::udp::endpoint& target) {
        auto found = upstreams_.find(target);
        if (found != upstreams_.end()) return found->second.get();
        auto socket = std::make_shared<asio::ip::udp::socket>(flow_->executor());
        std::error_code ec = openOutgoing(*socket, target.protocol(), socketUserOf(flow_->metaData()), options_);
        // Connected, the socket receives from this target only, which is why answers can label
        // whatever arrives with one fixed endpoint.
        if (!ec) socket->connect(target, ec);
        // Neither the send in run nor the receive in answers may block the executor's thread.
        if (!ec) socket->non_blocking(true, ec);
        if (ec) {
            KV_DEBUG(log(), "hand-back: UDP socket to " + target.address().to_string() + ": " + ec.message());
            return nullptr;
        }
        kv::async::spawn(flow_->executor(), answers(socket, target), "hand-back: UDP answers", log());
        return upstreams_.emplace(target, socket).first->second.get();
    }

    asio::awaitable<void> answers(std::shared_ptr<asio::ip::udp::socket> socket, asio::ip::udp::endpoint from) {
        auto self = shared_from_this();
        const auto endpoint = makeHostEndpoint(from.address(), from.port());
        for (;;) {
            auto [waitError] = co_await socket->async_wait(asio::socket_base::wait_read, useTuple);
            if (waitError || !socket->is_open() || flow_->hasEnded()) co_return;
            std::error_code ec;
            auto data = receiveDatagram(*socket, ec);
            if (ec) continue;  // nothing yet, or ICMP errors on a connected socket: nothing to pass on
            std::vector<NEDatagram> answer;
            answer.push_back({std::move(data), endpoint});
            // Awaited before the next receive, so one endpoint's answers enter the flow in the
            // order they were read.
            auto [writeError] = co_await flow_->writeDatagrams(std::move(answer), useTuple);
            // A failed write loses that answer only; the loop stops once the flow itself has
            // ended.
            if (writeError && flow_->hasEnded()) co_return;
        }
    }

    std::shared_ptr<NEAppProxyUDPFlow> flow_;
    HandBackOptions options_;
    std::map<asio::ip::udp::endpoint, std::shared_ptr<asio::ip::udp::socket>> upstreams_;
};

}  // namespace

void startUDPHandBack(std::shared_ptr<NEAppProxyUDPFlow> flow, const HandBackOptions& options) {
    auto executor = flow->executor();
    auto relay = std::make_shared<DatagramRelay>(std::move(flow), options);
    kv::async::spawn(executor, relay->run(), "hand-back: UDP relay", log());
}

}  // namespace kv::netext

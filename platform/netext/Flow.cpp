/*
 * Gives flows their strand and moves bytes and datagrams through them. The TCP flow hands its work
 * to its socket wrapper, while the UDP flow keeps its own queue, idle clock and end state. An
 * arriving datagram goes through `deliver` into the queue and wakes a parked read, which takes the
 * whole vector; answers go through `sendAll` to the reply path in batches. The UDP members have no
 * lock, so they must be touched on the strand, which is where the close operations move their
 * work.
 */
#include "platform/netext/Flow.hpp"

#include "platform/async/ClockTimer.hpp"
#include "platform/async/Splice.hpp"
#include "platform/base/Clock.hpp"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include <sys/socket.h>

namespace kv::netext {

namespace {

// Atomic, so flows built on several threads at once still get distinct numbers.
std::atomic<std::uint64_t> nextFlowIdentifier{1};

// Reuses the strand the socket already runs on, so the socket's handlers and the flow's own work
// are serialised together.
NEAppProxyFlow::executor_type strandOf(const asio::any_io_executor& executor) {
    // target<T>() does not check the type: target_type() does.
    if (auto* strand = targetOf<NEAppProxyFlow::executor_type>(executor)) return *strand;
    if (auto* plain = targetOf<asio::io_context::executor_type>(executor)) return asio::make_strand(*plain);
    throw std::invalid_argument("flow sockets must run on an io_context");
}

}  // namespace

NWHostEndpoint makeHostEndpoint(const asio::ip::address& address, std::uint16_t port) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string(), std::to_string(port)};
    return {address.to_string(), std::to_string(port)};
}

std::optional<asio::ip::udp::endpoint> parseHostEndpoint(const NWHostEndpoint& endpoint) {
    std::error_code ec;
    auto address = asio::ip::make_address(endpoint.hostname, ec);
    if (ec) return std::nullopt;
    const auto& text = endpoint.port;
    unsigned port = 0;
    auto [end, parseError] = std::from_chars(text.data(), text.data() + text.size(), port);
    // `from_chars` stops at the first non-digit, so the end check is what refuses `53x`. The range
    // check must come before the cast, which would turn 65536 into 0.
    if (parseError != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) return std::nullopt;
    return asio::ip::udp::endpoint(address, static_cast<std::uint16_t>(port));
}

NEAppProxyFlow::NEAppProxyFlow(Kind kind, executor_type strand, NEFlowMetaData metaData)
    : kind_(kind), strand_(std::move(strand)), metaData_(std::move(metaData)), identifier_(nextFlowIdentifier++) {}

// ---------------------------------------------------------------------------------------------
// TCP

NEAppProxyTCPFlow::NEAppProxyTCPFlow(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                                     NEFlowMetaData metaData)
    : NEAppProxyFlow(Kind::tcp, strandOf(socket.get_executor()), std::move(metaData)),
      socket_(std::move(socket)),
      destination_(destination),
      remoteEndpoint_(makeHostEndpoint(destination.address(), destination.port())) {}

NEAppProxyTCPFlow::~NEAppProxyTCPFlow() = default;

std::error_code NEAppProxyTCPFlow::openNow() { return socket_.open(); }

std::size_t NEAppProxyTCPFlow::spliceToPipe(int pipeWrite, std::size_t max, std::error_code& ec) {
    return socket_.spliceToPipe(pipeWrite, max, ec);
}

std::size_t NEAppProxyTCPFlow::spliceFromPipe(int pipeRead, std::size_t max, std::error_code& ec) {
    return socket_.spliceFromPipe(pipeRead, max, ec);
}

std::size_t NEAppProxyTCPFlow::receiveSome(asio::mutable_buffer buffer, std::error_code& ec) {
    return socket_.receiveSome(buffer, ec);
}

std::size_t NEAppProxyTCPFlow::sendSome(asio::const_buffer buffer, std::error_code& ec) {
    return socket_.sendSome(buffer, ec);
}

// The captured shared pointer keeps the flow alive until a posted close has run; `true` selects
// the read half.
void NEAppProxyTCPFlow::closeReadWithError(std::error_code error) {
    runOnStrand([self = selfAs<NEAppProxyTCPFlow>(), error] { self->socket_.closeHalf(true, error); });
}

void NEAppProxyTCPFlow::closeWriteWithError(std::error_code error) {
    runOnStrand([self = selfAs<NEAppProxyTCPFlow>(), error] { self->socket_.closeHalf(false, error); });
}

// ---------------------------------------------------------------------------------------------
// UDP

NEAppProxyUDPFlow::NEAppProxyUDPFlow(executor_type strand, asio::ip::udp::endpoint source,
                                     std::optional<NWHostEndpoint> initialRemote, NEFlowMetaData metaData,
                                     std::unique_ptr<DatagramReplyPath> replyPath, kv::ClockDuration idleTimeout,
                                     const kv::Clock& clock)
    : NEAppProxyFlow(Kind::udp, strand, std::move(metaData)),
      source_(source),
      initialRemoteEndpoint_(std::move(initialRemote)),
      replyPath_(std::move(replyPath)),
      idleTimeout_(idleTimeout),
      lastActivity_(clock.now()),
      waiter_(strand),
      idleTimer_(std::make_unique<kv::async::ClockTimer>(strand, clock)) {}

// Covers a flow destroyed without `end()`, which otherwise closes the reply path itself;
// `onEnded_` is not called here.
NEAppProxyUDPFlow::~NEAppProxyUDPFlow() {
    if (!ended_ && replyPath_) replyPath_->close();
}

namespace {
// The largest batch vector a flow keeps between reads and writes: a burst's is not held for
// the flow's life.
constexpr std::size_t kKeptBatch = 64;
}  // namespace

// Hands out the queue and puts the spare vector's storage in its place, so the next arrivals can
// reuse it. Both moved-from vectors are reset explicitly, as a move alone does not promise they
// are empty.
std::vector<NEDatagram> NEAppProxyUDPFlow::takeQueue() {
    auto out = std::exchange(queue_, std::move(spare_));
    queue_.clear();
    spare_ = {};
    return out;
}

// Keeps a vector only if it is roomier than the spare and within the limit: with a spare of
// capacity 16, one of 32 is kept, while one of 16 or 100 is freed.
void NEAppProxyUDPFlow::recycle(std::vector<NEDatagram> datagrams) {
    if (ended_ || datagrams.capacity() > kKeptBatch || datagrams.capacity() <= spare_.capacity()) return;
    datagrams.clear();
    spare_ = std::move(datagrams);
}

std::error_code NEAppProxyUDPFlow::sendAll(const std::vector<NEDatagram>& datagrams) {
    if (ended_ || writeClosed_) return asio::error::shut_down;
    if (!opened_) return asio::error::not_connected;
    touch();  // before the datagrams leave: whoever sees them sees the activity
    std::error_code first;
    auto& batch = outgoing_;
    batch.clear();
    // The batch is cleared even after a failure, so nothing is sent twice and later datagrams
    // still get their try. Its buffers point into the caller's `datagrams`, so none may stay in it
    // after the return.
    auto flush = [&] {
        if (batch.empty()) return;
        auto ec = replyPath_->send(std::span<const DatagramReplyPath::Outgoing>(batch));
        if (ec && !first) first = ec;
        batch.clear();
    };
    for (const auto& datagram : datagrams) {
        // The text is parsed only when the endpoint differs from the previous one.
        if (!lastReplyEndpoint_ || lastReplyEndpoint_->first != datagram.endpoint) {
            auto from = parseHostEndpoint(datagram.endpoint);
            if (!from) {
                // In order: what came before goes first.
                flush();
                // Checked after the flush, so an earlier datagram's send error wins over this one.
                // The bad datagram is skipped and those after it are still sent.
                if (!first) first = std::make_error_code(std::errc::invalid_argument);
                continue;
            }
            lastReplyEndpoint_.emplace(datagram.endpoint, *from);
        }
        batch.push_back({asio::buffer(datagram.data), lastReplyEndpoint_->second});
    }
    flush();
    if (batch.capacity() > kKeptBatch) batch = {};
    return first;
}

void NEAppProxyUDPFlow::touch() { lastActivity_ = idleTimer_->clock().now(); }

// Activity only moves `lastActivity_`; the timer is not re-armed for each datagram. With an idle
// time of 30 s, a datagram at 20 s lets the timer fire at 30 s, find 10 s of idleness and wait
// again until 50 s. The weak pointer keeps the wait from holding the flow alive.
void NEAppProxyUDPFlow::armIdleTimer() {
    if (ended_) return;
    idleTimer_->expires_at(lastActivity_ + idleTimeout_);
    idleTimer_->async_wait([weak = std::weak_ptr(selfAs<NEAppProxyUDPFlow>())](std::error_code ec) {
        auto self = weak.lock();
        if (ec || !self || self->ended_) return;
        if (self->idleTimer_->clock().now() - self->lastActivity_ >= self->idleTimeout_)
            self->end();
        else
            self->armIdleTimer();
    });
}

void NEAppProxyUDPFlow::deliver(ByteBuffer data, const asio::ip::udp::endpoint& destination) {
    // A full queue drops the new datagram, not the oldest, and a dropped one does not count as
    // activity.
    if (ended_ || readClosed_ || queue_.size() >= kMaxQueuedDatagrams) return;
    if (!lastDestination_ || lastDestination_->first != destination)
        lastDestination_.emplace(destination, makeHostEndpoint(destination.address(), destination.port()));
    queue_.push_back({std::move(data), lastDestination_->second});
    touch();
    if (waiters_ > 0) waiter_.notifyAll();
}

// Runs its body once. `ended_` is set before anything else, so a read woken here completes with no
// datagrams instead of parking again.
void NEAppProxyUDPFlow::end() {
    if (ended_) return;
    ended_ = true;
    // The copy of `ended_` that other threads may read, through `hasEnded()`.
    endedFlag_.store(true, std::memory_order_release);
    queue_.clear();
    idleTimer_->cancel();
    waiter_.notifyAll();
    if (replyPath_) replyPath_->close();
    // Moved to a local, so the callback and what it captured are released once it has run.
    if (auto onEnded = std::move(onEnded_)) onEnded();
}

// Undelivered datagrams are dropped at once, but without an error the flow lives on for writes
// until that half closes too.
void NEAppProxyUDPFlow::closeReadWithError(std::error_code error) {
    runOnStrand([self = selfAs<NEAppProxyUDPFlow>(), error] {
        self->readClosed_ = true;
        self->queue_.clear();
        if (error || self->writeClosed_) self->end();
    });
}

// Without an error, reads go on after this; the second half to close ends the flow.
void NEAppProxyUDPFlow::closeWriteWithError(std::error_code error) {
    runOnStrand([self = selfAs<NEAppProxyUDPFlow>(), error] {
        self->writeClosed_ = true;
        if (error || self->readClosed_) self->end();
    });
}

}  // namespace kv::netext

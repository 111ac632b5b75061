/*
 * Plays the operating system's part in capture, offering a host flows that a test makes up. A TCP
 * flow is a real loopback connection: the test keeps one end as the application and the host gets
 * the other. A UDP flow has no socket: datagrams go in through a strand, and replies come back
 * through a reply path into a queue that the test reads. That queue and its lock sit in a state
 * shared by the application object and the reply path. Either offer returns a future for the
 * host's answer.
 */
#include "tests/platform/netext/MemoryCapture.hpp"

#include "platform/async/BlockingWait.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "platform/netext/detail/FlowAccess.hpp"

namespace kv::testing {

using namespace kv::netext;
using netext::detail::FlowAccess;

struct MemoryUDPApplication::State {
    explicit State(NEAppProxyFlow::executor_type strand) : strand(std::move(strand)) {}
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<NEDatagram> received;
    // Weak because the flow is given the reply path, which holds this state: a shared_ptr here
    // would close a cycle.
    std::weak_ptr<NEAppProxyUDPFlow> flow;
    NEAppProxyFlow::executor_type strand;
};

class MemoryReplyPath final : public DatagramReplyPath {
public:
    using DatagramReplyPath::send;
    explicit MemoryReplyPath(std::shared_ptr<MemoryUDPApplication::State> state) : state_(std::move(state)) {}
    // Copies the bytes, as the buffer belongs to the caller, and reports success without any real
    // sending.
    std::error_code send(asio::const_buffer data, const asio::ip::udp::endpoint& from) override {
        const auto* bytes = static_cast<const std::uint8_t*>(data.data());
        {
            std::lock_guard lock(state_->mutex);
            state_->received.push_back(
                {ByteBuffer(bytes, bytes + data.size()), makeHostEndpoint(from.address(), from.port())});
        }
        state_->changed.notify_all();
        return {};
    }
    void close() override { state_->changed.notify_all(); }

private:
    std::shared_ptr<MemoryUDPApplication::State> state_;
};

void MemoryUDPApplication::send(ByteBuffer data, const asio::ip::udp::endpoint& destination) {
    // The handler holds the state, not this object, which may be gone by then. A datagram for a
    // destroyed flow is dropped.
    asio::post(state_->strand, [state = state_, data = std::move(data), destination]() mutable {
        if (auto flow = state->flow.lock()) FlowAccess::deliver(*flow, std::move(data), destination);
    });
}

std::optional<NEDatagram> MemoryUDPApplication::receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    // The wait returns with the mutex held, so the datagram it saw is still there to pop.
    if (!kv::async::waitUntil(state_->changed, lock, timeout, [&] { return !state_->received.empty(); }))
        return std::nullopt;
    auto datagram = std::move(state_->received.front());
    state_->received.pop_front();
    return datagram;
}

bool MemoryUDPApplication::flowEnded() const {
    auto flow = state_->flow.lock();
    // A destroyed flow counts as ended.
    return !flow || flow->hasEnded();
}

MemoryCapture::MemoryCapture(std::shared_ptr<FlowInjector> host) : host_(std::move(host)) {}

MemoryCapture::TCPOffer MemoryCapture::offerTCPFlow(const asio::ip::tcp::endpoint& destination,
                                                    std::optional<AuditToken> token, const ByteBuffer& sentFirst) {
    auto& io = host_->captureLoop();
    // Port 0 lets the kernel choose a free port. The listen backlog completes the connect, so one
    // thread can connect first and accept afterwards.
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    asio::ip::tcp::socket application(io);
    application.connect(acceptor.local_endpoint());
    // Written before the host has the socket, so these bytes precede anything the test sends
    // later. Nobody reads yet, so they must fit the socket buffers.
    if (!sentFirst.empty()) asio::write(application, asio::buffer(sentFirst));
    auto flowSide = acceptor.accept(asio::make_strand(io));
    auto answer = std::make_shared<std::promise<bool>>();
    TCPOffer offer{std::move(application), answer->get_future()};
    host_->offerCapturedTCP(std::move(flowSide), destination, token, answer);
    return offer;
}

MemoryCapture::UDPOffer MemoryCapture::offerUDPFlow(const asio::ip::udp::endpoint& source,
                                                    const asio::ip::udp::endpoint& destination,
                                                    ByteBuffer firstDatagram, std::optional<AuditToken> token) {
    auto application = std::make_shared<MemoryUDPApplication>();
    application->state_ = std::make_shared<MemoryUDPApplication::State>(asio::make_strand(host_->captureLoop()));
    auto flow = std::make_shared<NEAppProxyUDPFlow>(
        application->state_->strand, source, makeHostEndpoint(destination.address(), destination.port()),
        NEFlowMetaData{token}, std::make_unique<MemoryReplyPath>(application->state_), host_->udpIdleTimeout(),
        host_->clock());
    application->state_->flow = flow;
    auto answer = std::make_shared<std::promise<bool>>();
    UDPOffer offer{application, answer->get_future()};
    // One handler does all three steps, so the first datagram is delivered before the host is
    // offered the flow. Its captured pointer keeps the flow alive until then.
    asio::post(flow->executor(), [host = host_, flow, destination, data = std::move(firstDatagram), answer]() mutable {
        FlowAccess::start(*flow, [] {});
        FlowAccess::deliver(*flow, std::move(data), destination);
        host->offerCapturedUDP(flow, destination, answer);
    });
    return offer;
}

std::optional<CaptureRuleSet> MemoryCapture::appliedRules() const { return host_->memoryRules(); }

}  // namespace kv::testing

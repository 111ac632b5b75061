#pragma once
// The memory capture backend: flows of the test's choosing instead of the kernel's.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/Flow.hpp"

namespace kv::netext {

namespace detail {
/// The tunnel host's side of the memory backend.
class MemoryCaptureHost {
public:
    virtual ~MemoryCaptureHost() = default;
    virtual asio::io_context& captureLoop() = 0;
    virtual std::chrono::milliseconds udpIdleTimeout() const = 0;
    /// Offers the flow to the provider (from any thread); `answer` gets whether it took it.
    virtual void offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                                  std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) = 0;
    virtual void offerCapturedUDP(std::shared_ptr<NEAppProxyUDPFlow> flow, asio::ip::udp::endpoint destination,
                                  std::shared_ptr<std::promise<bool>> answer) = 0;
    /// The rules compiled from the last applied settings.
    virtual std::optional<CaptureRuleSet> memoryRules() const = 0;
};
}  // namespace detail

/// Application end of a memory UDP flow.
class MemoryUDPApplication {
public:
    /// A datagram from the application to `destination`.
    void send(ByteBuffer data, const asio::ip::udp::endpoint& destination);
    /// The next datagram the flow wrote (endpoint = the sender it named); nothing on time-out.
    /// Blocks, bounded by `timeout`: the caller is a test's own thread, which runs no event loop
    /// that a time-out race could resume, while the flow writes on the host's loop.
    std::optional<NEDatagram> receive(std::chrono::milliseconds timeout);
    bool flowEnded() const;

private:
    friend class MemoryCapture;
    friend class MemoryReplyPath;
    struct State;
    std::shared_ptr<State> state_;
};

/// Flows of the test's choosing (memory backend): each goes to the provider as a captured flow
/// would, and a flow handed back is connected to its destination.
class MemoryCapture {
public:
    explicit MemoryCapture(std::shared_ptr<detail::MemoryCaptureHost> host);

    struct TCPOffer {
        asio::ip::tcp::socket application;  // the application's end of the flow (a real loopback socket)
        std::future<bool> taken;            // the provider's answer
    };
    TCPOffer offerTCPFlow(const asio::ip::tcp::endpoint& destination, std::optional<AuditToken> token);

    struct UDPOffer {
        std::shared_ptr<MemoryUDPApplication> application;
        std::future<bool> taken;
    };
    /// A UDP flow whose first datagram goes to `destination`.
    UDPOffer offerUDPFlow(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          ByteBuffer firstDatagram, std::optional<AuditToken> token);

    /// The rules compiled from the last applied settings.
    std::optional<CaptureRuleSet> appliedRules() const;

private:
    std::shared_ptr<detail::MemoryCaptureHost> host_;
};

}  // namespace kv::netext

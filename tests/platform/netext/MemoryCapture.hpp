#pragma once
// The memory capture backend: flows of the test's choosing instead of the kernel's, offered
// through a tunnel host's FlowInjector.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/netext/FlowInjector.hpp"
#include "platform/netext/TunnelHost.hpp"

namespace kv::testing {

/// Application end of a memory UDP flow.
class MemoryUDPApplication {
public:
    /// A datagram from the application to `destination`.
    void send(kv::ByteBuffer data, const asio::ip::udp::endpoint& destination);
    /// The next datagram the flow wrote (endpoint = the sender it named); nothing on time-out.
    /// Blocks, bounded by `timeout`: the caller is a test's own thread, which runs no event loop
    /// that a time-out race could resume, while the flow writes on the host's loop.
    std::optional<netext::NEDatagram> receive(std::chrono::milliseconds timeout);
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
    explicit MemoryCapture(std::shared_ptr<netext::FlowInjector> host);
    /// The flows of a host that uses the memory backend (throws for any other).
    explicit MemoryCapture(netext::TunnelHost& host) : MemoryCapture(host.injector()) {}

    struct TCPOffer {
        asio::ip::tcp::socket application;  // the application's end of the flow (a real loopback socket)
        std::future<bool> taken;            // the provider's answer
    };
    /// `sentFirst`: what the application sends before its flow is offered.
    TCPOffer offerTCPFlow(const asio::ip::tcp::endpoint& destination, std::optional<netext::AuditToken> token,
                          const kv::ByteBuffer& sentFirst = {});

    struct UDPOffer {
        std::shared_ptr<MemoryUDPApplication> application;
        std::future<bool> taken;
    };
    /// A UDP flow whose first datagram goes to `destination`.
    UDPOffer offerUDPFlow(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          kv::ByteBuffer firstDatagram, std::optional<netext::AuditToken> token);

    /// The rules compiled from the last applied settings.
    std::optional<netext::CaptureRuleSet> appliedRules() const;

private:
    std::shared_ptr<netext::FlowInjector> host_;
};

}  // namespace kv::testing

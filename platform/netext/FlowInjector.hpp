#pragma once
// The tunnel host's entry for flows captured outside the kernel (the memory backend): whoever
// holds it offers flows to the provider as captured ones. The tests' in-memory capture is the
// one user; the shipped extension captures with kernel rules only.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/base/ClockTime.hpp"
#include "platform/netext/CaptureRuleSet.hpp"
#include "platform/netext/Flow.hpp"

namespace kv::netext {

class FlowInjector {
public:
    virtual ~FlowInjector() = default;
    virtual asio::io_context& captureLoop() = 0;
    virtual std::chrono::milliseconds udpIdleTimeout() const = 0;
    /// The program's clock, on which a UDP flow's idle time is measured.
    virtual const kv::Clock& clock() const = 0;
    /// Offers the flow to the provider (from any thread); `answer` gets whether it took it.
    virtual void offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                                  std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) = 0;
    virtual void offerCapturedUDP(std::shared_ptr<NEAppProxyUDPFlow> flow, asio::ip::udp::endpoint destination,
                                  std::shared_ptr<std::promise<bool>> answer) = 0;
    /// The rules compiled from the last applied settings.
    virtual std::optional<CaptureRuleSet> memoryRules() const = 0;
};

}  // namespace kv::netext

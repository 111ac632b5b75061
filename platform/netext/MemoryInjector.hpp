#pragma once
// The memory backend's entry for flows (the tests' in-memory capture): a TCP flow offered from any
// thread is named on the caller's thread and offered on the provider strand; a UDP flow is offered
// on the provider strand. The rules it captures by are the apply's.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <asio/io_context.hpp>

#include "platform/base/ClockTime.hpp"
#include "platform/netext/FlowInjector.hpp"
#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/netext/detail/HostPart.hpp"

namespace kv::netext {

class CaptureSettings;
class ConnectionNaming;
class FlowOffering;
class TunnelState;

class MemoryInjector final : public FlowInjector, public detail::HostPart<MemoryInjector> {
public:
    /// `naming`: shared with the host.
    MemoryInjector(asio::io_context& io, NETransparentProxyProvider::executor_type providerStrand,
                   const kv::Clock& clock, std::chrono::milliseconds udpIdleTimeout,
                   std::shared_ptr<ConnectionNaming> naming, FlowOffering& offering, const TunnelState& state,
                   std::shared_ptr<const CaptureSettings> settings);

    asio::io_context& captureLoop() override { return io_; }
    std::chrono::milliseconds udpIdleTimeout() const override { return udpIdleTimeout_; }
    const kv::Clock& clock() const override { return clock_; }

    void offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                          std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) override;
    void offerCapturedUDP(std::shared_ptr<NEAppProxyUDPFlow> flow, asio::ip::udp::endpoint destination,
                          std::shared_ptr<std::promise<bool>> answer) override;
    std::optional<CaptureRuleSet> memoryRules() const override;

private:
    asio::io_context& io_;
    NETransparentProxyProvider::executor_type providerStrand_;
    const kv::Clock& clock_;
    const std::chrono::milliseconds udpIdleTimeout_;
    const std::shared_ptr<ConnectionNaming> naming_;
    FlowOffering& offering_;
    const TunnelState& state_;
    std::shared_ptr<const CaptureSettings> settings_;
};

}  // namespace kv::netext

#pragma once
// The object behind TunnelHost: the tunnel's life (start, stop, sleep, wake, the provider's
// messages, the status, shutdown) on the provider strand, composed of the parts that capture:
// the sockets, the apply, the flow offering, the redirected link-local DNS and the memory
// backend's entry. It owns them and the services they share (the settings' rules thread, the
// naming, the narrowing, the programs' attachment, the link-local redirect, the UDP flow table); a handler of any part holds a share of
// this object.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/TunnelHost.hpp"
#include "platform/netext/detail/CaptureApply.hpp"
#include "platform/netext/detail/FlowOffering.hpp"
#include "platform/netext/detail/MemoryInjector.hpp"
#include "platform/netext/detail/RedirectedDNS.hpp"
#include "platform/netext/detail/TunnelSockets.hpp"
#include "platform/netext/detail/TunnelState.hpp"

namespace kv::netext {

namespace detail {
class ApplicationNarrowing;
class CaptureSettings;
class ConnectionNaming;
class LinkLocalRedirect;
class ProgramAttachment;
class UDPFlowTable;
}  // namespace detail

class TunnelHostImpl final : public detail::TunnelRun, public std::enable_shared_from_this<TunnelHostImpl> {
public:
    /// Makes the host and hands its parts their shares of it.
    static std::shared_ptr<TunnelHostImpl> create(asio::io_context& io, const kv::Clock& clock,
                                                  TunnelHostOptions options,
                                                  NETransparentProxyProvider::Factory factory);
    TunnelHostImpl(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
                   NETransparentProxyProvider::Factory factory);
    ~TunnelHostImpl() override;

    void startTunnel(NETransparentProxyProvider::Options options, std::function<void(std::optional<kv::Error>)> done);
    void stopTunnel(NEProviderStopReason reason, std::function<void()> done);
    void sleep(std::function<void()> done);
    void wake();
    void sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> done);

    /// What the life publishes (any thread).
    const detail::TunnelState& state() const { return state_; }
    std::optional<IdentificationStatus> identification() const;
    std::optional<std::string> learnedHostname(const asio::ip::address& address) const;
    /// The memory backend's entry; throws for the nftables backend.
    std::shared_ptr<FlowInjector> injector();

    void shutdown();

    // ---- the apply's view (provider strand) -----------------------------------------------------

    bool takesSettings() const override;
    /// A provider whose start failed (it had no profile yet) and that has applied settings
    /// since captures by them: the tunnel runs, and is kept as running.
    void applied(std::optional<NETransparentProxyNetworkSettings> settings) override;

private:
    void setStatus(TunnelStatus status);
    void doStart(NETransparentProxyProvider::Options options, std::function<void(std::optional<kv::Error>)> done);
    void continueStart(std::optional<kv::Error> error, NETransparentProxyProvider::Options options,
                       std::function<void(std::optional<kv::Error>)> done);
    void doStop(NEProviderStopReason reason, std::function<void()> done);
    void finishStop();
    void dropProvider();

    /// Ends the captured connections and removes the rules, then closes the capture sockets and
    /// ends UDP flows; `then` runs on the provider strand. The listeners stay open until the
    /// table is gone: what reaches them meanwhile is reset, not left to wait.
    void teardownCapture(std::function<void()> then);

    TunnelHostOptions options_;
    NETransparentProxyProvider::Factory factory_;
    NETransparentProxyProvider::executor_type providerStrand_;
    NEAppProxyFlow::executor_type udpStrand_;

    // services the parts share
    std::shared_ptr<detail::CaptureSettings> settings_;
    std::unique_ptr<detail::LinkLocalRedirect> linkLocal_;     // DNS to link-local resolvers; none after shutdown
    std::unique_ptr<detail::ConnectionNaming> naming_;         // none after shutdown
    std::unique_ptr<detail::ApplicationNarrowing> narrowing_;  // none after shutdown
    std::unique_ptr<detail::ProgramAttachment> programs_;      // attached while the tunnel runs; none after shutdown
    std::shared_ptr<detail::UDPFlowTable> udpFlows_;           // UDP strand
    detail::TunnelState state_;                                // any thread

    // the parts
    detail::TunnelSockets sockets_;
    detail::FlowOffering offering_;
    detail::RedirectedDNS redirectedDNS_;
    detail::CaptureApply apply_;
    detail::MemoryInjector memory_;

    // provider strand
    std::shared_ptr<NETransparentProxyProvider> provider_;
    std::vector<std::weak_ptr<NETransparentProxyProvider>> createdProviders_;
    std::vector<std::function<void()>> pendingStops_;
    bool shutDown_ = false;
};

}  // namespace kv::netext

#pragma once
// The object behind TunnelHost: the tunnel's life (start, stop, sleep, wake, the provider's
// messages, the status, shutdown) on the provider strand, composed of the parts that capture:
// the sockets, the apply, the flow offering, the redirected link-local DNS and the memory
// backend's entry. It owns them and the services they share (the settings' rules thread, the
// naming, the narrowing, the programs' attachment, the link-local redirect, the UDP flow table); a handler of any part holds a share of
// this object.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/netext/TunnelHost.hpp"
#include "platform/netext/CaptureApply.hpp"
#include "platform/netext/FlowOffering.hpp"
#include "platform/netext/MemoryInjector.hpp"
#include "platform/netext/RedirectedDNS.hpp"
#include "platform/netext/TunnelSockets.hpp"
#include "platform/netext/TunnelState.hpp"

namespace kv::netext {

class ApplicationNarrowing;
class CaptureSettings;
class HostLearning;
class ConnectionNaming;
class LinkLocalRedirect;
class ProgramAttachment;
class UDPFlowTable;

class TunnelHostImpl final : public TunnelRun, public std::enable_shared_from_this<TunnelHostImpl> {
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
    const TunnelState& state() const { return state_; }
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

    /// The learned host names: a share of the settings that hold them.
    std::shared_ptr<HostLearning> learningShare() const;

    // services the parts share
    std::shared_ptr<CaptureSettings> settings_;
    // (each part holds a share of what it uses, so that it can be called for as long as it lives)
    const std::shared_ptr<LinkLocalRedirect> linkLocal_;  // DNS to link-local resolvers
    const std::shared_ptr<ConnectionNaming> naming_;      // stopped at shutdown
    const std::shared_ptr<ApplicationNarrowing> narrowing_;
    const std::shared_ptr<ProgramAttachment> programs_;  // attached while the tunnel runs
    std::shared_ptr<UDPFlowTable> udpFlows_;             // UDP strand
    TunnelState state_;                                  // any thread

    // the parts
    TunnelSockets sockets_;
    FlowOffering offering_;
    RedirectedDNS redirectedDNS_;
    CaptureApply apply_;
    MemoryInjector memory_;

    // provider strand
    std::shared_ptr<NETransparentProxyProvider> provider_;
    std::vector<std::weak_ptr<NETransparentProxyProvider>> createdProviders_;
    std::vector<std::function<void()>> pendingStops_;
    std::atomic<bool> shutDown_{false};  // read on any thread
};

}  // namespace kv::netext

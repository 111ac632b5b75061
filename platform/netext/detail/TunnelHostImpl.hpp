#pragma once
// The object behind TunnelHost: its life (TunnelHost.cpp), flows (TunnelHostFlows.cpp), link-local DNS.

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "platform/netext/ApplicationNarrowing.hpp"
#include "platform/netext/CaptureSettings.hpp"
#include "platform/netext/CaptureSockets.hpp"
#include "platform/netext/ConnectionNaming.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/netext/LinkLocalRedirect.hpp"
#include "platform/netext/ProgramAttachment.hpp"
#include "platform/netext/TunnelHost.hpp"
#include "platform/netext/UDPFlowTable.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext {

class TunnelHostImpl final : public detail::ProviderHostLink,
                             public FlowInjector,
                             public detail::CaptureSink,
                             public std::enable_shared_from_this<TunnelHostImpl> {
public:
    TunnelHostImpl(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
                   NETransparentProxyProvider::Factory factory);

    bool isMemory() const { return options_.backend == CaptureBackend::memory; }

    // ---- control --------------------------------------------------------------------------

    void startTunnel(NETransparentProxyProvider::Options options, std::function<void(std::optional<kv::Error>)> done);
    void stopTunnel(NEProviderStopReason reason, std::function<void()> done);
    void sleep(std::function<void()> done);
    void wake();
    void sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> done);

    TunnelStatus status() const;
    std::shared_ptr<NETransparentProxyProvider> provider() const;
    std::optional<NETransparentProxyNetworkSettings> currentSettings() const;
    std::optional<IdentificationStatus> identification() const;

    std::optional<CaptureRuleSet> memoryRules() const override;

    // ---- settings (ProviderHostLink) --------------------------------------------------------

    void applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                       std::function<void(std::optional<kv::Error>)> completion) override;

    /// On the provider strand: loads the table, then tells the kernel the applications whose
    /// classes it captures by (`byClass`; else, or where the kernel refuses them, every rule is
    /// captured for every application).
    void applyCapture(std::optional<NETransparentProxyNetworkSettings> settings, bool byClass,
                      std::function<void(std::optional<kv::Error>)> completion);

    /// A provider whose start failed (it had no profile yet) and that has applied settings
    /// since captures by them: the tunnel runs, and is kept as running.
    void runsAfterAFailedStart();

    // ---- flows ------------------------------------------------------------------------------

    /// The provider that takes new flows, from any thread: none while the tunnel stops.
    std::shared_ptr<NETransparentProxyProvider> offeredTo() const;

    /// Offers a TCP flow to `provider` (none: handed back), on any thread: the flow's own strand
    /// where it came from the capture.
    void offerTCP(const std::shared_ptr<NETransparentProxyProvider>& provider, asio::ip::tcp::socket socket,
                  asio::ip::tcp::endpoint destination, NEFlowMetaData metaData,
                  std::shared_ptr<std::promise<bool>> answer = nullptr);

    void offerUDP(const std::shared_ptr<NEAppProxyUDPFlow>& flow, std::optional<NWHostEndpoint> endpoint,
                  std::shared_ptr<std::promise<bool>> answer = nullptr);

    // ---- captured traffic (CaptureSink) ------------------------------------------------------

    /// What takes the connection's process once it is known, here or from the identity thread:
    /// the connection is named and offered on its socket's strand. `resolver`: DNS the kernel
    /// sent to a listener, for that link-local resolver.
    auto offerOnItsStrand(const std::shared_ptr<asio::ip::tcp::socket>& holder,
                          const asio::ip::tcp::endpoint& destination,
                          std::optional<asio::ip::address> resolver = std::nullopt) {
        return [self = shared_from_this(), holder, destination, resolver](NEFlowMetaData metaData) {
            metaData.redirectedResolver = resolver;
            asio::dispatch(holder->get_executor(),
                           [self, holder, destination, metaData = std::move(metaData)]() mutable {
                               self->nameAndOffer(holder, destination, std::move(metaData));
                           });
        };
    }

    void capturedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                     const asio::ip::tcp::endpoint& destination) override;

    /// On the accepting strand: names the connection and offers it there, where it is relayed.
    void nameAndOffer(const std::shared_ptr<asio::ip::tcp::socket>& holder, const asio::ip::tcp::endpoint& destination,
                      NEFlowMetaData metaData);

    /// On the UDP strand: a datagram from `source` to `destination`, from either backend.
    void capturedDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          ByteBuffer data) override;

    void startUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow, const asio::ip::udp::endpoint& source,
                      const asio::ip::udp::endpoint& destination, ByteBuffer data);

    // ---- DNS to link-local resolvers (CaptureSink) ---------------------------------------------

    /// The resolver the socket of `key.local` meant to reach, with the interface as its scope.
    std::optional<asio::ip::address> redirectedResolver(const proc::ConnectionKey& key);

    void redirectedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                       const asio::ip::tcp::endpoint& listener) override;

    void redirectedDatagram(const asio::ip::udp::endpoint& source, ByteBuffer data,
                            const std::shared_ptr<asio::ip::udp::socket>& listener) override;

    // ---- host names (any thread) ---------------------------------------------------------------

    bool capturesHostNames() const override;
    std::optional<std::string> learnedHostname(const asio::ip::address& address);
    void learnHostAddresses(ResolvedAddresses resolved, std::function<void()> done) override;

    // ---- memory backend (FlowInjector) ------------------------------------------------------------

    asio::io_context& captureLoop() override;
    std::chrono::milliseconds udpIdleTimeout() const override;
    const kv::Clock& clock() const override;

    void offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                          std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) override;
    void offerCapturedUDP(std::shared_ptr<NEAppProxyUDPFlow> flow, asio::ip::udp::endpoint destination,
                          std::shared_ptr<std::promise<bool>> answer) override;

    // ---- shutdown ---------------------------------------------------------------------------

    void shutdown();

    asio::io_context& io_;
    const kv::Clock& clock_;
    TunnelHostOptions options_;
    NETransparentProxyProvider::Factory factory_;
    NETransparentProxyProvider::executor_type providerStrand_;
    NEAppProxyFlow::executor_type udpStrand_;

private:
    HandBackOptions handBackOptions() const;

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

    // ---- hand-over across restarts ------------------------------------------------------------

    /// This run's table beside the previous run's, which captures until this one is loaded.
    static TunnelHostOptions withTable(TunnelHostOptions options);

    // ---- capture sockets (provider strand) --------------------------------------------------

    std::optional<kv::Error> openCaptureSockets();

    /// Listeners for DNS to link-local resolvers, where the kernel can send it to them (nothing
    /// is sent before an apply, unless the previous run's redirection still acts: then to the
    /// listeners it handed over).
    void openDNSListeners();

    /// Their loops end in later turns and free the sockets then.
    void closeCaptureSockets();

    std::shared_ptr<detail::CaptureSettings> settings_;
    HostLearning& learning_;
    std::unique_ptr<detail::LinkLocalRedirect> linkLocal_;  // DNS to link-local resolvers
    std::unique_ptr<detail::ConnectionNaming> naming_;
    std::unique_ptr<detail::ApplicationNarrowing> narrowing_;
    std::unique_ptr<detail::ProgramAttachment> programs_;  // attached while the tunnel runs

    // provider strand
    std::shared_ptr<NETransparentProxyProvider> provider_;
    std::vector<std::weak_ptr<NETransparentProxyProvider>> createdProviders_;
    TunnelStatus status_ = TunnelStatus::stopped;
    std::vector<std::function<void()>> pendingStops_;
    std::unique_ptr<detail::CaptureSockets> sockets_;
    CaptureRulesetConfig ports_;
    bool shutDown_ = false;

    // UDP strand
    std::shared_ptr<detail::UDPFlowTable> udpFlows_ = std::make_shared<detail::UDPFlowTable>(options_.maxUDPFlows);

    // any thread
    mutable std::mutex stateMutex_;
    std::shared_ptr<NETransparentProxyProvider> publishedProvider_;
    std::optional<NETransparentProxyNetworkSettings> currentSettings_;
};

}  // namespace kv::netext

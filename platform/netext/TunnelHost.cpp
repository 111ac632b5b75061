#include "platform/netext/TunnelHost.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>
#include <netinet/in.h>

#include "platform/netext/detail/HostLog.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/ApplicationClasses.hpp"
#include "platform/netext/CaptureSettings.hpp"
#include "platform/netext/CaptureSockets.hpp"
#include "platform/netext/ConnectionNaming.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/netext/LinkLocalRedirect.hpp"
#include "platform/netext/ListenerReplyPath.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/TransparentReplyPath.hpp"
#include "platform/netext/UDPFlowTable.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/netext/detail/ProviderCalls.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext {

namespace {

using detail::FlowAccess;
using detail::ProviderAccess;
using detail::TransparentReplyPath;

using detail::log;

}  // namespace

std::string_view toString(TunnelStatus status) {
    switch (status) {
        case TunnelStatus::stopped: return "stopped";
        case TunnelStatus::starting: return "starting";
        case TunnelStatus::running: return "running";
        case TunnelStatus::failed: return "failed";
        case TunnelStatus::stopping: return "stopping";
    }
    return "stopped";
}

// =============================================================================================

class TunnelHostImpl final : public detail::ProviderHostLink,
                             public FlowInjector,
                             public detail::CaptureSink,
                             public std::enable_shared_from_this<TunnelHostImpl> {
public:
    TunnelHostImpl(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
                   NETransparentProxyProvider::Factory factory)
        : io_(io),
          clock_(clock),
          options_(withTable(std::move(options))),
          factory_(std::move(factory)),
          providerStrand_(asio::make_strand(io)),
          udpStrand_(asio::make_strand(io)),
          settings_(std::make_shared<detail::CaptureSettings>(
              options_.backend == CaptureBackend::nftables ? std::make_unique<NftablesRules>(options_.nftables)
                                                           : nullptr,
              options_.learnedHosts, clock, options_.resolvConfPath, options_.connectionReset)),
          learning_(settings_->learning()),
          linkLocal_(std::make_unique<detail::LinkLocalRedirect>(options_.connectPrograms, options_.ownersAbsent,
                                                                 options_.resolvConfPath)),
          naming_(std::make_unique<detail::ConnectionNaming>(std::move(options_.connectPrograms), learning_,
                                                             options_.firstBytesTimeout, options_.fakeAddressName,
                                                             options_.ownersAbsent)) {
        if (options_.handover) options_.handover->takeOver(settings_, options_.nftables.tableName);
        if (options_.backend == CaptureBackend::nftables) {
            // Each handed-back connection holds six descriptors (two sockets, two pipes).
            kv::async::raiseDescriptorLimit();
        }
    }

    bool isMemory() const { return options_.backend == CaptureBackend::memory; }

    // ---- control --------------------------------------------------------------------------

    void startTunnel(NETransparentProxyProvider::Options options, std::function<void(std::optional<kv::Error>)> done) {
        asio::post(providerStrand_, [self = shared_from_this(), options = std::move(options), done = std::move(done)]() mutable {
            self->doStart(std::move(options), std::move(done));
        });
    }

    void stopTunnel(NEProviderStopReason reason, std::function<void()> done) {
        asio::post(providerStrand_, [self = shared_from_this(), reason, done = std::move(done)]() mutable {
            self->doStop(reason, std::move(done));
        });
    }

    void sleep(std::function<void()> done) {
        asio::post(providerStrand_, [self = shared_from_this(), done = std::move(done)]() mutable {
            if (!self->provider_) return done();
            KV_INFO(log(), "tunnel: the system is going to sleep");
            detail::callProvider<bool>(
                self->providerStrand_, "sleep", "sleep", self->options_.sleepTimeout,
                [&](auto answer) { self->provider_->sleep([answer] { answer(true); }); }, true, true,
                [done](bool) { done(); });
        });
    }

    void wake() {
        asio::post(providerStrand_, [self = shared_from_this()] {
            if (!self->provider_) return;
            KV_INFO(log(), "tunnel: the system woke up");
            detail::guarded(
                "wake", [&] { self->provider_->wake(); }, [] {});
        });
    }

    void sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> done) {
        asio::post(providerStrand_, [self = shared_from_this(), message = std::move(message), done = std::move(done)]() mutable {
            if (!self->provider_) return done(std::nullopt);
            detail::callProvider<std::optional<ByteBuffer>>(
                self->providerStrand_, "handleAppMessage", "a message", self->options_.messageTimeout,
                [&](auto answer) { self->provider_->handleAppMessage(std::move(message), answer); }, std::nullopt,
                std::nullopt, std::move(done));
        });
    }

    TunnelStatus status() const {
        std::lock_guard lock(stateMutex_);
        return status_;
    }
    std::shared_ptr<NETransparentProxyProvider> provider() const {
        std::lock_guard lock(stateMutex_);
        return publishedProvider_;
    }
    std::optional<NETransparentProxyNetworkSettings> currentSettings() const {
        std::lock_guard lock(stateMutex_);
        return currentSettings_;
    }
    std::string identification() const { return naming_ ? naming_->identification() : std::string(); }

    std::optional<CaptureRuleSet> memoryRules() const override { return settings_->memoryRules(); }

    // ---- settings (ProviderHostLink) --------------------------------------------------------

    void applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                       std::function<void(std::optional<kv::Error>)> completion) override {
        asio::post(providerStrand_, [self = shared_from_this(), settings = std::move(settings),
                                     completion = std::move(completion)]() mutable {
            if (!self->provider_ || self->shutDown_)
                return completion(captureError(CaptureErrorCode::notRunning, "The tunnel is not running"));
            self->applyCapture(std::move(settings), true, std::move(completion));
        });
    }

    /// On the provider strand: loads the table, then tells the kernel the applications whose
    /// classes it captures by (`byClass`; else, or where the kernel refuses them, every rule is
    /// captured for every application).
    void applyCapture(std::optional<NETransparentProxyNetworkSettings> settings, bool byClass,
                      std::function<void(std::optional<kv::Error>)> completion) {
        auto config = ports_;
        auto classes =
            byClass && settings && naming_ ? naming_->classify(settings->applicationRules) : ApplicationClasses{};
        config.applicationMarks = classes.marks;
        settings_->apply(
            std::move(settings), std::move(config),
            [self = shared_from_this(), byClass, classes = std::move(classes), completion = std::move(completion)](
                std::optional<kv::Error> error, std::optional<NETransparentProxyNetworkSettings> applied) mutable {
                asio::post(self->providerStrand_,
                           [self, byClass, applied = std::move(applied), classes = std::move(classes),
                            completion = std::move(completion), error = std::move(error)]() mutable {
                               if (!error && self->naming_ && applied &&
                                   !self->naming_->narrow(classes, applied->applicationRules) && byClass)
                                   return self->applyCapture(std::move(applied), false, std::move(completion));
                               if (!error && self->linkLocal_)
                                   self->linkLocal_->apply(self->settings_->dnsCaptured(), self->ports_.bypassMark);
                               if (!error) {
                                   std::lock_guard lock(self->stateMutex_);
                                   self->currentSettings_ = std::move(applied);
                               }
                               if (!error) self->runsAfterAFailedStart();
                               completion(std::move(error));
                           });
            });
    }

    /// A provider whose start failed (it had no profile yet) and that has applied settings
    /// since captures by them: the tunnel runs, and is kept as running.
    void runsAfterAFailedStart() {
        if (status_ != TunnelStatus::failed || !currentSettings_) return;
        KV_INFO(log(), "tunnel: running (the provider's start failed; the settings it applied since capture)");
        setStatus(TunnelStatus::running);
        if (options_.started) options_.started();
    }

    // ---- flows ------------------------------------------------------------------------------

    /// The provider that takes new flows, from any thread: none while the tunnel stops.
    std::shared_ptr<NETransparentProxyProvider> offeredTo() const {
        std::lock_guard lock(stateMutex_);
        return status_ == TunnelStatus::stopping ? nullptr : publishedProvider_;
    }

    /// Offers a TCP flow to `provider` (none: handed back), on any thread: the flow's own strand
    /// where it came from the capture.
    void offerTCP(const std::shared_ptr<NETransparentProxyProvider>& provider, asio::ip::tcp::socket socket,
                  asio::ip::tcp::endpoint destination, NEFlowMetaData metaData,
                  std::shared_ptr<std::promise<bool>> answer = nullptr) {
        if (!provider) {
            // The tunnel stops: a connection the rules did not decide is not sent on.
            std::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            socket.close(ignored);
            if (answer) answer->set_value(false);
            return;
        }
        auto flow = std::make_shared<NEAppProxyTCPFlow>(std::move(socket), destination, std::move(metaData));
        bool taken = false;
        detail::guarded(
            "handleNewFlow", [&] { taken = provider->handleNewFlow(flow); }, [] {});
        if (answer) answer->set_value(taken);
        if (taken) return;
        asio::dispatch(flow->executor(), [self = shared_from_this(), flow] {
            if (!FlowAccess::isUntouched(*flow)) {
                KV_WARNING(log(), "tunnel: a flow the provider opened or closed was answered false; not handed back");
                return;
            }
            startTCPHandBack(FlowAccess::takeSocket(*flow), flow->remoteAddress(), self->handBackOptions());
        });
    }

    void offerUDP(const std::shared_ptr<NEAppProxyUDPFlow>& flow, std::optional<NWHostEndpoint> endpoint,
                  std::shared_ptr<std::promise<bool>> answer = nullptr) {
        if (!provider_ || status_ == TunnelStatus::stopping) {
            // As for TCP: what the rules did not decide is not sent on.
            asio::dispatch(flow->executor(), [flow] { FlowAccess::end(*flow); });
            if (answer) answer->set_value(false);
            return;
        }
        bool taken = false;
        detail::guarded(
            "handleNewUDPFlow", [&] { taken = provider_->handleNewUDPFlow(flow, endpoint); }, [] {});
        if (answer) answer->set_value(taken);
        if (taken) return;
        asio::dispatch(flow->executor(), [self = shared_from_this(), flow] {
            if (!FlowAccess::isUntouched(*flow)) {
                KV_WARNING(log(), "tunnel: a UDP flow the provider opened or closed was answered false; not handed back");
                return;
            }
            startUDPHandBack(flow, self->handBackOptions());
        });
    }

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
                     const asio::ip::tcp::endpoint& destination) override {
        auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        proc::ConnectionKey key{
            IPPROTO_TCP, {peer.address(), peer.port()}, {destination.address(), destination.port()}};
        // Noted by the kernel where it connected, or a program that connected lately and is known
        // from the caches: named, offered and relayed in this turn of the accepting strand.
        // Others wait for the identity thread, and come back to that strand.
        naming_->identifyRedirected(key, *holder, offerOnItsStrand(holder, destination));
    }

    /// On the accepting strand: names the connection and offers it there, where it is relayed.
    void nameAndOffer(const std::shared_ptr<asio::ip::tcp::socket>& holder, const asio::ip::tcp::endpoint& destination,
                      NEFlowMetaData metaData) {
        naming_->nameHost(holder, destination, std::move(metaData),
                          [self = shared_from_this(), holder, destination](NEFlowMetaData named) {
                              self->offerTCP(self->offeredTo(), std::move(*holder), destination, std::move(named));
                          });
    }

    /// On the UDP strand: a datagram from `source` to `destination`, from either backend.
    void capturedDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          ByteBuffer data) override {
        if (auto flow = udpFlows_->live(source)) {
            FlowAccess::deliver(*flow, std::move(data), destination);
            return;
        }
        auto reply = std::make_unique<TransparentReplyPath>(
            udpStrand_, source,
            [weakSelf = weak_from_this()](const asio::ip::udp::endpoint& sender, const asio::ip::udp::endpoint& server,
                                          ByteBuffer bytes) {
                if (auto self = weakSelf.lock()) self->capturedDatagram(sender, server, std::move(bytes));
            });
        auto* replyPath = reply.get();
        auto flow = std::make_shared<NEAppProxyUDPFlow>(
            udpStrand_, source, makeHostEndpoint(destination.address(), destination.port()), NEFlowMetaData{},
            std::move(reply), options_.udpIdleTimeout, clock_);
        replyPath->setFlow(flow);
        startUDPFlow(flow, source, destination, std::move(data));
    }

    void startUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow, const asio::ip::udp::endpoint& source,
                      const asio::ip::udp::endpoint& destination, ByteBuffer data) {
        udpFlows_->add(flow, source);
        FlowAccess::deliver(*flow, std::move(data), destination);
        proc::ConnectionKey key{
            IPPROTO_UDP, {source.address(), source.port()}, {destination.address(), destination.port()}};
        auto offer = [self = shared_from_this(), flow, destination](NEFlowMetaData metaData) {
            // On the flow's strand, where its later datagrams read the resolver it carries.
            asio::dispatch(flow->executor(), [self, flow, destination, metaData = std::move(metaData)]() mutable {
                metaData.redirectedResolver = flow->metaData().redirectedResolver;
                FlowAccess::setMetaData(*flow, std::move(metaData));
                asio::post(self->providerStrand_, [self, flow, destination] {
                    self->offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()));
                });
            });
        };
        naming_->identify(key, std::move(offer));
    }

    // ---- DNS to link-local resolvers (CaptureSink) ---------------------------------------------

    /// The resolver the socket of `key.local` meant to reach, with the interface as its scope.
    std::optional<asio::ip::address> redirectedResolver(const proc::ConnectionKey& key) {
        return linkLocal_ ? linkLocal_->resolver(key) : std::nullopt;
    }

    void redirectedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                       const asio::ip::tcp::endpoint& listener) override {
        // The kernel noted the connection as it went: to the listener.
        const proc::ConnectionKey key{
            IPPROTO_TCP, {peer.address(), peer.port()}, {listener.address(), listener.port()}};
        auto resolver = redirectedResolver(key);
        if (!resolver) {
            std::error_code ignored;
            socket.set_option(asio::socket_base::linger(true, 0), ignored);
            KV_DEBUG(log(), "capture: a DNS connection without a noted resolver was reset");
            return;
        }
        const asio::ip::tcp::endpoint destination(*resolver, 53);
        auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        naming_->identify(key, offerOnItsStrand(holder, destination, *resolver));
    }

    void redirectedDatagram(const asio::ip::udp::endpoint& source, ByteBuffer data,
                            const std::shared_ptr<asio::ip::udp::socket>& listener) override {
        // A live flow's datagrams go to the resolver its first was sent to, which it carries.
        auto live = udpFlows_->live(source);
        auto resolver = live ? live->metaData().redirectedResolver : std::nullopt;
        if (!resolver) {
            std::error_code ec;
            const auto local = listener->local_endpoint(ec);
            if (ec) return;
            resolver =
                redirectedResolver({IPPROTO_UDP, {source.address(), source.port()}, {local.address(), local.port()}});
        }
        if (!resolver) {
            KV_DEBUG(log(), "capture: a DNS datagram without a noted resolver was dropped");
            return;
        }
        const asio::ip::udp::endpoint destination(*resolver, 53);
        if (live) {
            FlowAccess::deliver(*live, std::move(data), destination);
            return;
        }
        NEFlowMetaData carried;
        carried.redirectedResolver = resolver;
        auto flow = std::make_shared<NEAppProxyUDPFlow>(
            udpStrand_, source, makeHostEndpoint(destination.address(), destination.port()), std::move(carried),
            std::make_unique<detail::ListenerReplyPath>(listener, source), options_.udpIdleTimeout, clock_);
        startUDPFlow(flow, source, destination, std::move(data));
    }

    // ---- host names (any thread) ---------------------------------------------------------------

    bool capturesHostNames() const override { return learning_.capturesHostNames(); }

    std::optional<std::string> learnedHostname(const asio::ip::address& address) { return learning_.hostname(address); }

    void learnHostAddresses(ResolvedAddresses resolved, std::function<void()> done) override {
        settings_->learn(std::move(resolved), std::move(done));
    }

    // ---- memory backend (FlowInjector) ------------------------------------------------------------

    asio::io_context& captureLoop() override { return io_; }
    std::chrono::milliseconds udpIdleTimeout() const override { return options_.udpIdleTimeout; }
    const kv::Clock& clock() const override { return clock_; }

    void offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                          std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) override {
        auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        naming_->nameHost(holder, destination, detail::ConnectionNaming::metaDataOf(token, {}),
                          [self = shared_from_this(), holder, destination, answer](NEFlowMetaData named) {
                              asio::post(self->providerStrand_, [self, holder, destination, answer,
                                                                 named = std::move(named)]() mutable {
                                  self->offerTCP(self->status_ == TunnelStatus::stopping ? nullptr : self->provider_,
                                                 std::move(*holder), destination, std::move(named), answer);
                              });
                          });
    }

    void offerCapturedUDP(std::shared_ptr<NEAppProxyUDPFlow> flow, asio::ip::udp::endpoint destination,
                          std::shared_ptr<std::promise<bool>> answer) override {
        asio::post(providerStrand_, [self = shared_from_this(), flow = std::move(flow), destination, answer] {
            self->offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()), answer);
        });
    }

    // ---- shutdown ---------------------------------------------------------------------------

    void shutdown() {
        shutDown_ = true;
        // Learnings the rules thread did not take are released; then the threads stop, so that
        // nothing uses the rules context meanwhile.
        settings_->shutdown();
        naming_.reset();
        linkLocal_.reset();
        closeCaptureSockets();
        udpFlows_->endAll();
        provider_.reset();
        // Providers may outlive the host (held by the extension); their executor may not.
        for (auto& weak : createdProviders_)
            if (auto provider = weak.lock()) ProviderAccess::release(*provider);
        std::lock_guard lock(stateMutex_);
        publishedProvider_.reset();
        status_ = TunnelStatus::stopped;
    }

    asio::io_context& io_;
    const kv::Clock& clock_;
    TunnelHostOptions options_;
    NETransparentProxyProvider::Factory factory_;
    NETransparentProxyProvider::executor_type providerStrand_;
    NEAppProxyFlow::executor_type udpStrand_;

private:
    HandBackOptions handBackOptions() const {
        HandBackOptions handBack;
        handBack.connectTimeout = options_.connectTimeout;
        handBack.requireMark = !isMemory();
        return handBack;
    }

    void setStatus(TunnelStatus status) {
        std::lock_guard lock(stateMutex_);
        status_ = status;
        publishedProvider_ = provider_;
        if (status == TunnelStatus::stopped) currentSettings_.reset();
    }

    void doStart(NETransparentProxyProvider::Options options, std::function<void(std::optional<kv::Error>)> done) {
        if (shutDown_) return done(captureError(CaptureErrorCode::notRunning, "The system is shutting down"));
        switch (status_) {
            case TunnelStatus::starting:
            case TunnelStatus::stopping:
                return done(captureError(CaptureErrorCode::busy, "The tunnel is already starting or stopping"));
            case TunnelStatus::running: return done(std::nullopt);
            case TunnelStatus::failed: dropProvider(); break;
            case TunnelStatus::stopped: break;
        }
        setStatus(TunnelStatus::starting);
        KV_INFO(log(), "tunnel: starting");
        settings_->prepare([self = shared_from_this(), options = std::move(options),
                            done = std::move(done)](std::optional<kv::Error> error) mutable {
            asio::post(self->providerStrand_, [self, error = std::move(error), options = std::move(options),
                                               done = std::move(done)]() mutable {
                self->continueStart(std::move(error), std::move(options), std::move(done));
            });
        });
    }

    void continueStart(std::optional<kv::Error> error, NETransparentProxyProvider::Options options,
                       std::function<void(std::optional<kv::Error>)> done) {
        if (!error) error = openCaptureSockets();
        if (!error) {
            provider_ = factory_ ? factory_() : nullptr;
            if (!provider_)
                error = captureError(CaptureErrorCode::notRunning, "The provider factory created no provider");
        }
        if (error) {
            KV_ERROR(log(), "tunnel: start failed: " + error->text());
            teardownCapture([self = shared_from_this(), done, error] {
                self->setStatus(TunnelStatus::stopped);
                done(error);
            });
            return;
        }
        std::erase_if(createdProviders_, [](const auto& weak) { return weak.expired(); });
        createdProviders_.push_back(provider_);
        ProviderAccess::attach(*provider_, providerStrand_,
                               std::static_pointer_cast<detail::ProviderHostLink>(shared_from_this()));
        setStatus(TunnelStatus::starting);
        auto provider = provider_;
        detail::callProvider<std::optional<kv::Error>>(
            providerStrand_, "startProxy", "the start", options_.startTimeout,
            [&](auto answer) { provider->startProxy(std::move(options), answer); },
            captureError(CaptureErrorCode::notRunning, "The provider's start threw"),
            captureError(CaptureErrorCode::timedOut, "The provider did not finish starting in time"),
            [self = shared_from_this(), provider, done](std::optional<kv::Error> error) {
                if (self->provider_ != provider || self->status_ != TunnelStatus::starting)
                    return done(error ? error : captureError(CaptureErrorCode::notRunning, "The tunnel stopped while starting"));
                // Flows are offered once the provider has started: what waits in handed-over
                // listeners is decided by it, not handed back for want of a provider.
                if (self->sockets_) self->sockets_->start();
                if (error) {
                    KV_WARNING(log(), "tunnel: the provider failed to start: " + error->text());
                    self->setStatus(TunnelStatus::failed);
                } else {
                    KV_INFO(log(), "tunnel: running");
                    self->setStatus(TunnelStatus::running);
                    if (self->options_.started) self->options_.started();
                }
                done(error);
            });
    }

    void doStop(NEProviderStopReason reason, std::function<void()> done) {
        pendingStops_.push_back(std::move(done));
        if (status_ == TunnelStatus::stopping) return;
        if (!provider_) {
            setStatus(TunnelStatus::stopping);
            return teardownCapture([self = shared_from_this()] { self->finishStop(); });
        }
        KV_INFO(log(), fmt::format("tunnel: stopping (reason {})", static_cast<int>(reason)));
        setStatus(TunnelStatus::stopping);
        auto provider = provider_;
        detail::callProvider<bool>(
            providerStrand_, "stopProxy", "the stop", options_.stopTimeout,
            [&](auto answer) { provider->stopProxy(reason, [answer] { answer(true); }); }, true, true,
            [self = shared_from_this(), provider](bool) {
                if (self->provider_ != provider) return;
                self->dropProvider();
                self->teardownCapture([self] { self->finishStop(); });
            });
    }

    void finishStop() {
        setStatus(TunnelStatus::stopped);
        KV_INFO(log(), "tunnel: stopped");
        if (options_.stopped) options_.stopped();
        auto stops = std::move(pendingStops_);
        pendingStops_.clear();
        for (auto& stop : stops) stop();
    }

    void dropProvider() {
        if (provider_) ProviderAccess::detach(*provider_);
        provider_.reset();
        std::lock_guard lock(stateMutex_);
        publishedProvider_.reset();
    }

    /// Ends the captured connections and removes the rules, then closes the capture sockets and
    /// ends UDP flows; `then` runs on the provider strand. The listeners stay open until the
    /// table is gone: what reaches them meanwhile is reset, not left to wait.
    void teardownCapture(std::function<void()> then) {
        settings_->remove([self = shared_from_this(), then = std::move(then)]() mutable {
            // A requested stop: nothing of the capture stays with the store.
            if (self->options_.handover) self->options_.handover->release();
            asio::post(self->providerStrand_, [self, then = std::move(then)] {
                self->closeCaptureSockets();
                asio::post(self->udpStrand_, [self] { self->udpFlows_->endAll(); });
                then();
            });
        });
    }

    // ---- hand-over across restarts ------------------------------------------------------------

    /// This run's table beside the previous run's, which captures until this one is loaded.
    static TunnelHostOptions withTable(TunnelHostOptions options) {
        if (options.backend != CaptureBackend::nftables) options.handover.reset();
        if (options.handover) options.nftables.tableName = options.handover->tableFor(options.nftables.tableName);
        return options;
    }

    // ---- capture sockets (provider strand) --------------------------------------------------

    std::optional<kv::Error> openCaptureSockets() {
        ports_ = CaptureRulesetConfig{};
        ports_.bypassMark = bypassMark();
        ports_.applicationMark = kApplicationMark;
        ports_.applicationMarkMask = kApplicationMarkMask;
        if (isMemory()) return std::nullopt;
        if (naming_) naming_->serve(true);
        const auto& handover = options_.handover;
        sockets_ = std::make_unique<detail::CaptureSockets>(io_, options_.flowLoops, providerStrand_, udpStrand_,
                                                            handover ? handover->migration() : nullptr);
        auto error = sockets_->open(shared_from_this(), ports_,
                                    handover ? handover->takeListeners() : std::map<std::string, kv::UniqueFd>{});
        ports_.ownTcpPorts = {ports_.tcpPort4, ports_.tcpPort6};
        ports_.ownUdpPorts = {ports_.udpPort4, ports_.udpPort6};
        if (!error) openDNSListeners();
        if (!error && handover) handover->serving(sockets_->descriptors(), naming_->programs());
        return error;
    }

    /// Listeners for DNS to link-local resolvers, where the kernel can send it to them (nothing
    /// is sent before an apply, unless the previous run's redirection still acts: then to the
    /// listeners it handed over).
    void openDNSListeners() {
        std::string reason;
        if (!linkLocal_ || !linkLocal_->available(reason)) {
            settings_->linkLocalDNS(linkLocal_ ? reason : "the capture is closing");
            return;
        }
        const auto ports = sockets_->openDNSListeners();
        linkLocal_->listeners(ports);
        settings_->linkLocalDNS(std::nullopt);
        ports_.ownTcpPorts.insert(ports_.ownTcpPorts.end(), {ports.tcp4, ports.tcp6});
        ports_.ownUdpPorts.insert(ports_.ownUdpPorts.end(), {ports.udp4, ports.udp6});
    }

    /// Their loops end in later turns and free the sockets then.
    void closeCaptureSockets() {
        // Nothing of the kernel's programs acts while the tunnel does not run.
        if (naming_) naming_->serve(false);
        if (linkLocal_) linkLocal_->listeners(std::nullopt);
        sockets_.reset();
    }

    std::shared_ptr<detail::CaptureSettings> settings_;
    HostLearning& learning_;
    std::unique_ptr<detail::LinkLocalRedirect> linkLocal_;  // DNS to link-local resolvers
    std::unique_ptr<detail::ConnectionNaming> naming_;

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

// =============================================================================================

TunnelHost::TunnelHost(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
                       NETransparentProxyProvider::Factory factory)
    : impl_(std::make_shared<TunnelHostImpl>(io, clock, std::move(options), std::move(factory))) {}

TunnelHost::~TunnelHost() { impl_->shutdown(); }

void TunnelHost::startTunnel(NETransparentProxyProvider::Options options,
                             std::function<void(std::optional<kv::Error>)> completion) {
    impl_->startTunnel(std::move(options), std::move(completion));
}

void TunnelHost::stopTunnel(NEProviderStopReason reason, std::function<void()> completion) {
    impl_->stopTunnel(reason, std::move(completion));
}

void TunnelHost::sleep(std::function<void()> completion) { impl_->sleep(std::move(completion)); }

void TunnelHost::wake() { impl_->wake(); }

void TunnelHost::sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> completion) {
    impl_->sendProviderMessage(std::move(message), std::move(completion));
}

TunnelStatus TunnelHost::status() const { return impl_->status(); }

std::shared_ptr<NETransparentProxyProvider> TunnelHost::provider() const { return impl_->provider(); }

std::optional<NETransparentProxyNetworkSettings> TunnelHost::currentSettings() const { return impl_->currentSettings(); }

std::optional<std::string> TunnelHost::learnedHostname(const asio::ip::address& address) const {
    return impl_->learnedHostname(address);
}

std::string TunnelHost::identification() const { return impl_->identification(); }

std::shared_ptr<FlowInjector> TunnelHost::injector() {
    if (!impl_->isMemory()) throw std::logic_error("the tunnel host does not use the memory backend");
    return impl_;
}

}  // namespace kv::netext

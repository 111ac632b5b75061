#include "platform/netext/TunnelHost.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <asio/dispatch.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>
#include <netinet/in.h>

#include "platform/netext/detail/HostLog.hpp"
#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/EventLoopThread.hpp"
#include "platform/async/Timeout.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/CaptureSockets.hpp"
#include "platform/netext/FirstBytes.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/TransparentReplyPath.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/proc/IdentityQueue.hpp"
#include "platform/proc/ProcessInfo.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext {

namespace {

using detail::FlowAccess;
using detail::ProviderAccess;
using detail::TransparentReplyPath;

using detail::log;

/// The nameservers of a resolv.conf text that are link-local (fe80::/10, 169.254.0.0/16), as
/// written.
std::vector<std::string> linkLocalNameservers(const std::string& path) {
    std::vector<std::string> found;
    std::ifstream file(path);
    std::string line;
    for (std::size_t lines = 0; lines < 1000 && std::getline(file, line); ++lines) {
        std::istringstream words(line);
        std::string keyword, server;
        if (!(words >> keyword >> server) || keyword != "nameserver") continue;
        std::error_code ec;
        auto address = asio::ip::make_address(server, ec);
        if (ec) continue;
        const bool linkLocal = address.is_v6() ? address.to_v6().is_link_local()
                                               : (address.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u;
        if (linkLocal) found.push_back(server);
    }
    return found;
}

bool capturesUdpPort(const CaptureRuleSet& rules, bool v6, std::uint16_t port) {
    for (const auto& e : v6 ? rules.udp6 : rules.udp4)
        if (e.portFirst <= port && port <= e.portLast) return true;
    for (const auto& c : v6 ? rules.udp6Classes : rules.udp4Classes)
        for (auto [first, last] : c.ports)
            if (first <= port && port <= last) return true;
    return false;
}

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
          options_(std::move(options)),
          factory_(std::move(factory)),
          providerStrand_(asio::make_strand(io)),
          udpStrand_(asio::make_strand(io)),
          rulesWorker_(std::make_unique<kv::async::EventLoopThread>("capture-rules")),
          identities_(std::make_unique<proc::IdentityQueue>()),
          learning_(options_.learnedHosts, options_.backend == CaptureBackend::nftables, clock.monotonicReading()) {
        if (options_.backend == CaptureBackend::nftables) {
            nft_ = std::make_unique<NftablesRules>(options_.nftables);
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
            self->callProvider<bool>(
                "sleep", "sleep", self->options_.sleepTimeout,
                [&](auto answer) { self->provider_->sleep([answer] { answer(true); }); }, true, true,
                [done](bool) { done(); });
        });
    }

    void wake() {
        asio::post(providerStrand_, [self = shared_from_this()] {
            if (!self->provider_) return;
            KV_INFO(log(), "tunnel: the system woke up");
            self->guarded("wake", [&] { self->provider_->wake(); }, [] {});
        });
    }

    void sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> done) {
        asio::post(providerStrand_, [self = shared_from_this(), message = std::move(message), done = std::move(done)]() mutable {
            if (!self->provider_) return done(std::nullopt);
            self->callProvider<std::optional<ByteBuffer>>(
                "handleAppMessage", "a message", self->options_.messageTimeout,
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
    std::optional<CaptureRuleSet> memoryRules() const override {
        std::lock_guard lock(stateMutex_);
        return memoryRules_;
    }

    // ---- settings (ProviderHostLink) --------------------------------------------------------

    void applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                       std::function<void(std::optional<kv::Error>)> completion) override {
        asio::post(providerStrand_, [self = shared_from_this(), settings = std::move(settings),
                                     completion = std::move(completion)]() mutable {
            if (!self->provider_ || self->shutDown_)
                return completion(captureError(CaptureErrorCode::notRunning, "The tunnel is not running"));
            auto config = self->ports_;
            asio::post(self->rulesWorker_->context(), [self, settings = std::move(settings),
                                                       completion = std::move(completion), config]() mutable {
                auto rules = compileCaptureRules(settings.value_or(NETransparentProxyNetworkSettings{}));
                logCaptureRules(rules, log());
                self->warnAboutLinkLocalResolvers(rules);
                auto error = self->loadCapture(rules, config);
                if (!error) self->learning_.publish(rules.hostClasses);
                asio::post(self->providerStrand_, [self, settings = std::move(settings), completion = std::move(completion),
                                                   error = std::move(error)]() mutable {
                    if (!error) {
                        std::lock_guard lock(self->stateMutex_);
                        self->currentSettings_ = std::move(settings);
                    }
                    completion(std::move(error));
                });
            });
        });
    }

    // ---- flows ------------------------------------------------------------------------------

    void offerTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination, std::optional<AuditToken> token,
                  std::optional<std::string> hostname, std::shared_ptr<std::promise<bool>> answer = nullptr) {
        auto flow = std::make_shared<NEAppProxyTCPFlow>(std::move(socket), destination, NEFlowMetaData{token});
        if (hostname) FlowAccess::setRemoteHostname(*flow, std::move(hostname));
        bool taken = false;
        if (provider_ && status_ != TunnelStatus::stopping)
            guarded("handleNewFlow", [&] { taken = provider_->handleNewFlow(flow); }, [] {});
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
        bool taken = false;
        if (provider_ && status_ != TunnelStatus::stopping)
            guarded("handleNewUDPFlow", [&] { taken = provider_->handleNewUDPFlow(flow, endpoint); }, [] {});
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

    void capturedTCP(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint& peer,
                     const asio::ip::tcp::endpoint& destination) override {
        auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        proc::ConnectionKey key{
            IPPROTO_TCP, {peer.address(), peer.port()}, {destination.address(), destination.port()}};
        // A program that connected lately is known from the caches: named and offered in this
        // turn of the accepting strand. Others wait for the identity thread.
        if (auto token = identities_->identifyFromCache(key)) return nameAndOffer(holder, destination, token);
        identify(key, [self = shared_from_this(), holder, destination](std::optional<AuditToken> token) {
            self->nameAndOffer(holder, destination, token);
        });
    }

    /// Names the connection and offers it on the provider strand (at once when already there).
    void nameAndOffer(const std::shared_ptr<asio::ip::tcp::socket>& holder, const asio::ip::tcp::endpoint& destination,
                      const std::optional<AuditToken>& token) {
        nameConnection(holder, destination.address(), token,
                       [self = shared_from_this(), holder, destination, token](std::optional<std::string> hostname) {
                           asio::dispatch(self->providerStrand_, [self, holder, destination, token,
                                                                  hostname = std::move(hostname)]() mutable {
                               self->offerTCP(std::move(*holder), destination, token, std::move(hostname));
                           });
                       });
    }

    /// The host name a connection to `address` is matched by: its address's only live name; of
    /// several, the only one the connecting application looked up; else what the connection's
    /// first bytes name, or the name the application looked up last, or the newest.
    /// A template, so that the common case (no choice to make) calls `then` without wrapping it.
    template <class Then>
    void nameConnection(const std::shared_ptr<asio::ip::tcp::socket>& socket, const asio::ip::address& address,
                        const std::optional<AuditToken>& token, Then&& then) {
        if (!capturesHostNames()) return then(std::nullopt);
        auto choice =
            learning_.choose(address, [&] { return proc::sourceAppName(proc::ProcessInfoCache::processInfo(token)); });
        if (!choice.readFirstBytes) return then(std::move(choice.name));
        peekNamedHost(*socket, options_.firstBytesTimeout,
                      [socket, fallback = std::move(choice.name), then = std::forward<Then>(then)](
                          std::optional<std::string> named) mutable { then(named ? std::move(named) : fallback); });
    }

    /// On the UDP strand: a datagram from `source` to `destination`, from either backend.
    void capturedDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          ByteBuffer data) override {
        auto found = udpFlows_.find(source);
        if (found != udpFlows_.end() && !found->second->hasEnded()) {
            FlowAccess::deliver(*found->second, std::move(data), destination);
            return;
        }
        auto reply = std::make_unique<TransparentReplyPath>(
            udpStrand_, source,
            [weakSelf = weak_from_this()](const asio::ip::udp::endpoint& sender, const asio::ip::udp::endpoint& server,
                                          ByteBuffer bytes) {
                if (auto self = weakSelf.lock()) self->capturedDatagram(sender, server, std::move(bytes));
            });
        auto* replyPath = reply.get();
        auto flow = std::make_shared<NEAppProxyUDPFlow>(udpStrand_, source,
                                                        makeHostEndpoint(destination.address(), destination.port()),
                                                        NEFlowMetaData{}, std::move(reply), options_.udpIdleTimeout);
        replyPath->setFlow(flow);
        registerUDPFlow(flow, source);
        FlowAccess::deliver(*flow, std::move(data), destination);
        proc::ConnectionKey key{IPPROTO_UDP, {source.address(), source.port()}, {destination.address(), destination.port()}};
        auto offer = [self = shared_from_this(), flow, destination](std::optional<AuditToken> token) {
            FlowAccess::setMetaData(*flow, NEFlowMetaData{token});
            asio::post(self->providerStrand_, [self, flow, destination] {
                self->offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()));
            });
        };
        if (auto token = identities_->identifyFromCache(key)) return offer(token);
        identify(key, std::move(offer));
    }

    void registerUDPFlow(const std::shared_ptr<NEAppProxyUDPFlow>& flow, const asio::ip::udp::endpoint& source) {
        FlowAccess::start(*flow, [weakSelf = weak_from_this(), weakFlow = std::weak_ptr(flow), source] {
            auto self = weakSelf.lock();
            if (!self) return;
            auto found = self->udpFlows_.find(source);
            if (found != self->udpFlows_.end() && found->second == weakFlow.lock()) self->udpFlows_.erase(found);
        });
        udpFlows_[source] = flow;
        if (udpFlows_.size() <= options_.maxUDPFlows) return;
        auto oldest = udpFlows_.begin();
        for (auto it = udpFlows_.begin(); it != udpFlows_.end(); ++it)
            if (FlowAccess::lastActivity(*it->second) < FlowAccess::lastActivity(*oldest->second)) oldest = it;
        auto victim = oldest->second;
        FlowAccess::end(*victim);
    }

    /// Looks the connection's process up on the identity thread; `done` runs there.
    void identify(const proc::ConnectionKey& key, std::function<void(std::optional<AuditToken>)> done) {
        identities_->identify(key, std::move(done));
    }

    // ---- host names (any thread) ---------------------------------------------------------------

    bool capturesHostNames() const override { return learning_.capturesHostNames(); }

    std::optional<std::string> learnedHostname(const asio::ip::address& address) { return learning_.hostname(address); }

    void learnHostAddresses(ResolvedAddresses resolved, std::function<void()> done) override {
        learning_.learn(std::move(resolved), std::move(done), [self = shared_from_this()] {
            asio::post(self->rulesWorker_->context(), [self] {
                self->learning_.flush(self->rulesActive_ ? self->nft_.get() : nullptr);
                self->scheduleExpiry();
            });
        });
    }

    /// Rules thread: while anything is learned, expired names leave the table and the kernel's
    /// sets every `expiryInterval`.
    void scheduleExpiry() {
        if (expiryScheduled_ || !rulesActive_) return;
        expiryScheduled_ = true;
        auto timer = std::make_shared<asio::steady_timer>(rulesWorker_->context(), learning_.expiryInterval());
        timer->async_wait([weakSelf = weak_from_this(), timer](std::error_code ec) {
            auto self = weakSelf.lock();
            if (!self || ec) return;
            self->expiryScheduled_ = false;
            if (self->rulesActive_ && self->learning_.expire(self->nft_.get())) self->scheduleExpiry();
        });
    }

    // ---- memory backend (FlowInjector) ------------------------------------------------------------

    asio::io_context& captureLoop() override { return io_; }
    std::chrono::milliseconds udpIdleTimeout() const override { return options_.udpIdleTimeout; }

    void offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                          std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) override {
        auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        nameConnection(
            holder, destination.address(), token,
            [self = shared_from_this(), holder, destination, token, answer](std::optional<std::string> hostname) {
                asio::post(self->providerStrand_,
                           [self, holder, destination, token, answer, hostname = std::move(hostname)]() mutable {
                               self->offerTCP(std::move(*holder), destination, token, std::move(hostname), answer);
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
        learning_.close();
        rulesWorker_.reset();
        identities_.reset();
        if (rulesActive_) {
            if (auto error = removeCapture()) KV_ERROR(log(), "tunnel: " + error->text());
        }
        closeCaptureSockets();
        // An ended flow removes itself from the table: end them from a copy.
        auto flows = std::move(udpFlows_);
        udpFlows_.clear();
        for (auto& [source, flow] : flows) FlowAccess::end(*flow);
        provider_.reset();
        // Providers may outlive the host (held by the extension); their executor may not.
        for (auto& weak : createdProviders_)
            if (auto provider = weak.lock()) ProviderAccess::release(*provider);
        std::lock_guard lock(stateMutex_);
        publishedProvider_.reset();
        status_ = TunnelStatus::stopped;
    }

    asio::io_context& io_;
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

    template <class Call, class Fallback>
    void guarded(const char* what, Call&& call, Fallback&& fallback) {
        try {
            call();
        } catch (const std::exception& e) {
            KV_ERROR(log(), fmt::format("tunnel: the provider's {} threw: {}", what, e.what()));
            fallback();
        }
    }

    /// Calls the provider's `method` at once, in this strand turn; `done` runs on the provider
    /// strand with its answer, `threw` when it threw, or `fallback` when it has not answered
    /// within `timeout`.
    template <class T>
    void callProvider(const char* method, const std::string& what, std::chrono::milliseconds timeout,
                      std::function<void(std::function<void(T)>)> call, T threw, T fallback,
                      std::function<void(T)> done) {
        kv::async::withTimeout<T>(
            providerStrand_,
            [&](std::function<void(T)> answer) {
                guarded(
                    method, [&] { call(answer); }, [&] { answer(threw); });
            },
            timeout,
            [what, fallback = std::move(fallback), done = std::move(done)](std::optional<T> answer) mutable {
                if (!answer) {
                    KV_WARNING(log(), "tunnel: the provider did not complete " + what + " in time");
                    answer = std::move(fallback);
                }
                done(std::move(*answer));
            },
            "tunnel: the provider's answer to " + what, log());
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
        asio::post(rulesWorker_->context(), [self = shared_from_this(), options = std::move(options),
                                             done = std::move(done)]() mutable {
            auto error = self->prepareCapture();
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
        callProvider<std::optional<kv::Error>>(
            "startProxy", "the start", options_.startTimeout,
            [&](auto answer) { provider->startProxy(std::move(options), answer); },
            captureError(CaptureErrorCode::notRunning, "The provider's start threw"),
            captureError(CaptureErrorCode::timedOut, "The provider did not finish starting in time"),
            [self = shared_from_this(), provider, done](std::optional<kv::Error> error) {
                if (self->provider_ != provider || self->status_ != TunnelStatus::starting)
                    return done(error ? error : captureError(CaptureErrorCode::notRunning, "The tunnel stopped while starting"));
                if (error) {
                    KV_WARNING(log(), "tunnel: the provider failed to start: " + error->text());
                    self->setStatus(TunnelStatus::failed);
                } else {
                    KV_INFO(log(), "tunnel: running");
                    self->setStatus(TunnelStatus::running);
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
        callProvider<bool>(
            "stopProxy", "the stop", options_.stopTimeout,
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

    /// Closes the capture sockets, ends UDP flows and removes the rules; `then` runs on the
    /// provider strand.
    void teardownCapture(std::function<void()> then) {
        closeCaptureSockets();
        asio::post(udpStrand_, [self = shared_from_this()] {
            auto flows = std::move(self->udpFlows_);
            self->udpFlows_.clear();
            for (auto& [source, flow] : flows) FlowAccess::end(*flow);
        });
        asio::post(rulesWorker_->context(), [self = shared_from_this(), then = std::move(then)]() mutable {
            if (auto error = self->removeCapture()) KV_ERROR(log(), "tunnel: " + error->text());
            asio::post(self->providerStrand_, std::move(then));
        });
    }

    // ---- rules (rules thread) -----------------------------------------------------------------

    std::optional<kv::Error> prepareCapture() {
        std::optional<kv::Error> error;
        if (nft_) error = nft_->removeStale();
        if (!error) rulesActive_ = true;
        return error;
    }

    std::optional<kv::Error> loadCapture(const CaptureRuleSet& rules, const CaptureRulesetConfig& config) {
        if (!rulesActive_) return captureError(CaptureErrorCode::notRunning, "The tunnel is not running");
        if (!nft_) {
            std::lock_guard lock(stateMutex_);
            memoryRules_ = rules;
            return std::nullopt;
        }
        return nft_->load(rules, config, learning_.elementsFor(rules.hostClasses));
    }

    /// DNS to a link-local resolver is never captured (its packets need their interface):
    /// said once per resolver while the tunnel runs.
    void warnAboutLinkLocalResolvers(const CaptureRuleSet& rules) {
        if (isMemory()) return;
        for (const auto& server : linkLocalNameservers(options_.resolvConfPath)) {
            const bool v6 = server.find(':') != std::string::npos;
            if (!capturesUdpPort(rules, v6, 53) || !warnedResolvers_.insert(server).second) continue;
            KV_WARNING(log(), fmt::format("capture: DNS to the link-local resolver {} ({}) is not captured: its "
                                          "answers are not decided by the rules and remote DNS does not hold for them",
                                          server, options_.resolvConfPath));
        }
    }

    std::optional<kv::Error> removeCapture() {
        warnedResolvers_.clear();
        rulesActive_ = false;
        learning_.clear();
        {
            std::lock_guard lock(stateMutex_);
            memoryRules_.reset();
        }
        return nft_ ? nft_->remove() : std::nullopt;
    }

    // ---- capture sockets (provider strand) --------------------------------------------------

    std::optional<kv::Error> openCaptureSockets() {
        ports_ = CaptureRulesetConfig{};
        ports_.bypassMark = bypassMark();
        if (isMemory()) return std::nullopt;
        sockets_ = std::make_unique<detail::CaptureSockets>(io_, options_.flowLoops, providerStrand_, udpStrand_);
        return sockets_->open(shared_from_this(), ports_);
    }

    /// Their loops end in later turns and free the sockets then.
    void closeCaptureSockets() { sockets_.reset(); }

    std::unique_ptr<kv::async::EventLoopThread> rulesWorker_;
    std::unique_ptr<proc::IdentityQueue> identities_;
    HostLearning learning_;
    std::unique_ptr<NftablesRules> nft_;  // used on the rules thread only
    bool rulesActive_ = false;            // rules thread
    std::set<std::string> warnedResolvers_;  // rules thread
    bool expiryScheduled_ = false;        // rules thread

    // provider strand
    std::shared_ptr<NETransparentProxyProvider> provider_;
    std::vector<std::weak_ptr<NETransparentProxyProvider>> createdProviders_;
    TunnelStatus status_ = TunnelStatus::stopped;
    std::vector<std::function<void()>> pendingStops_;
    std::unique_ptr<detail::CaptureSockets> sockets_;
    CaptureRulesetConfig ports_;
    bool shutDown_ = false;

    // UDP strand
    std::map<asio::ip::udp::endpoint, std::shared_ptr<NEAppProxyUDPFlow>> udpFlows_;

    // any thread
    mutable std::mutex stateMutex_;
    std::shared_ptr<NETransparentProxyProvider> publishedProvider_;
    std::optional<NETransparentProxyNetworkSettings> currentSettings_;
    std::optional<CaptureRuleSet> memoryRules_;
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

std::shared_ptr<FlowInjector> TunnelHost::injector() {
    if (!impl_->isMemory()) throw std::logic_error("the tunnel host does not use the memory backend");
    return impl_;
}

}  // namespace kv::netext

#include "platform/netext/TunnelHost.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/async/Spawn.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/DatagramIO.hpp"
#include "platform/netext/HandBack.hpp"
#include "platform/netext/HostLearning.hpp"
#include "platform/netext/RawDatagram.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/TransparentReplyPath.hpp"
#include "platform/netext/detail/DatagramBatch.hpp"
#include "platform/netext/detail/FlowAccess.hpp"
#include "platform/proc/IdentityQueue.hpp"
#include "platform/proc/ProcessIdentity.hpp"

namespace kv::netext {

namespace {

using detail::DatagramBatch;
using detail::endpointFrom;
using detail::FlowAccess;
using detail::ProviderAccess;
using detail::receiveBatches;
using detail::TransparentReplyPath;
using detail::useTuple;
constexpr int kOriginalDestination = 80;  // SO_ORIGINAL_DST, IP6T_SO_ORIGINAL_DST

kv::log::Logger& log() { return kv::log::Logger::named("extension"); }

/// A thread with its own io_context, for blocking work off the event loop.
class Worker {
public:
    Worker() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
    ~Worker() {
        guard_.reset();
        io_.stop();
        if (thread_.joinable()) thread_.join();
    }
    asio::io_context& io() { return io_; }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

std::optional<asio::ip::tcp::endpoint> originalDestination(asio::ip::tcp::socket& socket, bool v6) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getsockopt(socket.native_handle(), v6 ? SOL_IPV6 : SOL_IP, kOriginalDestination, &storage, &length) != 0)
        return std::nullopt;
    return endpointFrom<asio::ip::tcp::endpoint>(storage);
}

/// Calls `done` once: with the caller's values, or with `fallback` when the provider has not
/// answered within `timeout`. Safe to call from any thread; `done` runs on `strand`.
template <class... Args>
std::function<void(Args...)> once(NETransparentProxyProvider::executor_type strand, std::chrono::milliseconds timeout,
                                  std::string what, std::function<void(Args...)> done, std::tuple<Args...> fallback) {
    auto fired = std::make_shared<std::atomic<bool>>(false);
    auto timer = std::make_shared<asio::steady_timer>(strand, timeout);
    timer->async_wait([fired, done, fallback, what, timer](std::error_code ec) {
        if (ec || fired->exchange(true)) return;
        KV_WARNING(log(), "tunnel: the provider did not complete " + what + " in time");
        std::apply(done, fallback);
    });
    return [fired, done, timer, strand](Args... args) {
        if (fired->exchange(true)) return;
        asio::post(strand, [done, timer, ... args = std::move(args)]() mutable {
            timer->cancel();
            done(std::move(args)...);
        });
    };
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
                             public detail::MemoryCaptureHost,
                             public std::enable_shared_from_this<TunnelHostImpl> {
public:
    TunnelHostImpl(asio::io_context& io, TunnelHostOptions options, NETransparentProxyProvider::Factory factory)
        : io_(io),
          options_(std::move(options)),
          factory_(std::move(factory)),
          providerStrand_(asio::make_strand(io)),
          udpStrand_(asio::make_strand(io)),
          rulesWorker_(std::make_unique<Worker>()),
          identities_(std::make_unique<proc::IdentityQueue>()),
          learning_(options_.learnedHosts, options_.backend == CaptureBackend::nftables) {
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
            auto finish = once<>(self->providerStrand_, self->options_.sleepTimeout, "sleep", std::function<void()>(done), {});
            self->guarded("sleep", [&] { self->provider_->sleep(finish); }, finish);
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
            auto finish = once<std::optional<ByteBuffer>>(
                self->providerStrand_, self->options_.messageTimeout, "a message",
                std::function<void(std::optional<ByteBuffer>)>(done), std::tuple<std::optional<ByteBuffer>>{});
            self->guarded("handleAppMessage", [&] { self->provider_->handleAppMessage(std::move(message), finish); },
                          [&] { finish(std::nullopt); });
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
            asio::post(self->rulesWorker_->io(), [self, settings = std::move(settings), completion = std::move(completion),
                                                  config]() mutable {
                auto rules = compileCaptureRules(settings.value_or(NETransparentProxyNetworkSettings{}));
                logRules(rules);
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
                  std::shared_ptr<std::promise<bool>> answer = nullptr) {
        auto flow = std::make_shared<NEAppProxyTCPFlow>(std::move(socket), destination, NEFlowMetaData{token});
        if (capturesHostNames()) FlowAccess::setRemoteHostname(*flow, learning_.hostname(destination.address()));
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

    /// On the UDP strand: a datagram from `source` to `destination`, from either backend.
    void dispatchDatagram(const asio::ip::udp::endpoint& source, const asio::ip::udp::endpoint& destination,
                          ByteBuffer data) {
        auto found = udpFlows_.find(source);
        if (found != udpFlows_.end() && !found->second->hasEnded()) {
            FlowAccess::deliver(*found->second, std::move(data), destination);
            return;
        }
        auto reply = std::make_unique<TransparentReplyPath>(
            udpStrand_, source,
            [weakSelf = weak_from_this()](const asio::ip::udp::endpoint& sender, const asio::ip::udp::endpoint& server,
                                          ByteBuffer bytes) {
                if (auto self = weakSelf.lock()) self->dispatchDatagram(sender, server, std::move(bytes));
            });
        auto* replyPath = reply.get();
        auto flow = std::make_shared<NEAppProxyUDPFlow>(udpStrand_, source,
                                                        makeHostEndpoint(destination.address(), destination.port()),
                                                        NEFlowMetaData{}, std::move(reply), options_.udpIdleTimeout);
        replyPath->setFlow(flow);
        registerUDPFlow(flow, source);
        FlowAccess::deliver(*flow, std::move(data), destination);
        proc::ConnectionKey key{IPPROTO_UDP, {source.address(), source.port()}, {destination.address(), destination.port()}};
        identify(key, [self = shared_from_this(), flow, destination](std::optional<AuditToken> token) {
            FlowAccess::setMetaData(*flow, NEFlowMetaData{token});
            asio::post(self->providerStrand_, [self, flow, destination] {
                self->offerUDP(flow, makeHostEndpoint(destination.address(), destination.port()));
            });
        });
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
            asio::post(self->rulesWorker_->io(),
                       [self] { self->learning_.flush(self->rulesActive_ ? self->nft_.get() : nullptr); });
        });
    }

    // ---- memory backend (MemoryCaptureHost) ------------------------------------------------------

    asio::io_context& captureLoop() override { return io_; }
    std::chrono::milliseconds udpIdleTimeout() const override { return options_.udpIdleTimeout; }

    void offerCapturedTCP(asio::ip::tcp::socket socket, asio::ip::tcp::endpoint destination,
                          std::optional<AuditToken> token, std::shared_ptr<std::promise<bool>> answer) override {
        auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        asio::post(providerStrand_, [self = shared_from_this(), holder, destination, token, answer] {
            self->offerTCP(std::move(*holder), destination, token, answer);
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
    std::atomic<std::size_t> nextLoop_{0};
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
        asio::post(rulesWorker_->io(), [self = shared_from_this(), options = std::move(options), done = std::move(done)]() mutable {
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
        auto finish = once<std::optional<kv::Error>>(
            providerStrand_, options_.startTimeout, "the start",
            std::function<void(std::optional<kv::Error>)>([self = shared_from_this(), provider, done](std::optional<kv::Error> error) {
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
            }),
            std::tuple<std::optional<kv::Error>>{captureError(CaptureErrorCode::timedOut, "The provider did not finish starting in time")});
        guarded("startProxy", [&] { provider->startProxy(std::move(options), finish); },
                [&] { finish(captureError(CaptureErrorCode::notRunning, "The provider's start threw")); });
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
        auto finish = once<>(providerStrand_, options_.stopTimeout, "the stop",
                             std::function<void()>([self = shared_from_this(), provider] {
                                 if (self->provider_ != provider) return;
                                 self->dropProvider();
                                 self->teardownCapture([self] { self->finishStop(); });
                             }),
                             {});
        guarded("stopProxy", [&] { provider->stopProxy(reason, finish); }, [&] { finish(); });
    }

    void finishStop() {
        setStatus(TunnelStatus::stopped);
        KV_INFO(log(), "tunnel: stopped");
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
        asio::post(rulesWorker_->io(), [self = shared_from_this(), then = std::move(then)]() mutable {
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

    std::optional<kv::Error> removeCapture() {
        rulesActive_ = false;
        learning_.clear();
        {
            std::lock_guard lock(stateMutex_);
            memoryRules_.reset();
        }
        return nft_ ? nft_->remove() : std::nullopt;
    }

    static void logRules(const CaptureRuleSet& rules) {
        KV_INFO(log(), fmt::format("capture: {} network rules as {} set elements (TCP {} + {}, UDP {} + {})",
                                   rules.acceptedRules, rules.elementCount(), rules.tcp4.size(), rules.tcp6.size(),
                                   rules.udp4.size(), rules.udp6.size()));
        if (rules.classCount() > 0)
            KV_INFO(log(), fmt::format("capture: too many address-port pairs; {} rules with their own address and port sets",
                                       rules.classCount()));
        if (!rules.hostnames.empty()) {
            std::string names;
            for (std::size_t i = 0; i < rules.hostnames.size() && i < 8; ++i)
                names += (i ? ", " : "") + rules.hostnames[i];
            if (rules.hostnames.size() > 8) names += fmt::format(" and {} more", rules.hostnames.size() - 8);
            KV_INFO(log(), fmt::format("capture: {} rules name a host; DNS is captured and the addresses its answers "
                                       "give for them are selected: {}",
                                       rules.hostnameRules, names));
        }
        for (const auto& problem : rules.invalidRules) KV_WARNING(log(), "capture: rule skipped: " + problem);
    }

    // ---- capture sockets (provider strand) --------------------------------------------------

    std::optional<kv::Error> openCaptureSockets() {
        ports_ = CaptureRulesetConfig{};
        ports_.bypassMark = bypassMark();
        if (isMemory()) return std::nullopt;
        std::error_code ec;
        auto openTCP = [&](const asio::ip::address& loopback) -> std::unique_ptr<asio::ip::tcp::acceptor> {
            auto acceptor = std::make_unique<asio::ip::tcp::acceptor>(providerStrand_);
            asio::ip::tcp::endpoint endpoint(loopback, 0);
            acceptor->open(endpoint.protocol(), ec);
            if (!ec && loopback.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
            if (!ec) acceptor->bind(endpoint, ec);
            if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
            return ec ? nullptr : std::move(acceptor);
        };
        auto openUDP = [&](const asio::ip::address& loopback) -> std::shared_ptr<asio::ip::udp::socket> {
            auto socket = std::make_shared<asio::ip::udp::socket>(udpStrand_);
            asio::ip::udp::endpoint endpoint(loopback, 0);
            const bool v6 = loopback.is_v6();
            int on = 1;
            socket->open(endpoint.protocol(), ec);
            if (!ec && v6) socket->set_option(asio::ip::v6_only(true), ec);
            if (!ec && (::setsockopt(socket->native_handle(), v6 ? SOL_IPV6 : SOL_IP, v6 ? IPV6_TRANSPARENT : IP_TRANSPARENT,
                                     &on, sizeof on) != 0 ||
                        ::setsockopt(socket->native_handle(), v6 ? SOL_IPV6 : SOL_IP,
                                     v6 ? IPV6_RECVORIGDSTADDR : IP_RECVORIGDSTADDR, &on, sizeof on) != 0))
                ec = std::error_code(errno, std::system_category());
            if (!ec) socket->bind(endpoint, ec);
            if (!ec) socket->non_blocking(true, ec);
            return ec ? nullptr : socket;
        };
        tcp4_ = openTCP(asio::ip::address_v4::loopback());
        if (!tcp4_) return captureError(CaptureErrorCode::listener, "TCP capture socket: " + ec.message());
        udp4_ = openUDP(asio::ip::address_v4::loopback());
        if (!udp4_) return captureError(CaptureErrorCode::listener, "UDP capture socket: " + ec.message());
        ports_.tcpPort4 = tcp4_->local_endpoint().port();
        ports_.udpPort4 = udp4_->local_endpoint().port();
        // IPv6 may be off on this machine: then only IPv4 is captured.
        tcp6_ = openTCP(asio::ip::address_v6::loopback());
        udp6_ = tcp6_ ? openUDP(asio::ip::address_v6::loopback()) : nullptr;
        if (tcp6_ && udp6_) {
            ports_.tcpPort6 = tcp6_->local_endpoint().port();
            ports_.udpPort6 = udp6_->local_endpoint().port();
        } else {
            KV_WARNING(log(), "capture: no IPv6 loopback (" + ec.message() + "); IPv6 traffic is not captured");
            tcp6_.reset();
            udp6_.reset();
        }
        auto self = shared_from_this();
        kv::async::spawn(providerStrand_, acceptLoop(self, tcp4_.get(), false), "capture: TCP accept loop (IPv4)",
                         log());
        if (tcp6_)
            kv::async::spawn(providerStrand_, acceptLoop(self, tcp6_.get(), true), "capture: TCP accept loop (IPv6)",
                             log());
        kv::async::spawn(udpStrand_, receiveLoop(self, udp4_, false), "capture: UDP receive loop (IPv4)", log());
        if (udp6_)
            kv::async::spawn(udpStrand_, receiveLoop(self, udp6_, true), "capture: UDP receive loop (IPv6)", log());
        return std::nullopt;
    }

    void closeCaptureSockets() {
        std::error_code ignored;
        if (tcp4_) tcp4_->close(ignored);
        if (tcp6_) tcp6_->close(ignored);
        // The acceptors stay allocated until their loops have ended.
        retiredAcceptors_.push_back(std::move(tcp4_));
        retiredAcceptors_.push_back(std::move(tcp6_));
        std::erase(retiredAcceptors_, nullptr);
        for (auto* udp : {&udp4_, &udp6_}) {
            if (auto socket = std::move(*udp)) {
                asio::dispatch(udpStrand_, [socket = socket] {
                    std::error_code ignored;
                    socket->close(ignored);
                });
            }
        }
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<TunnelHostImpl> self, asio::ip::tcp::acceptor* acceptor, bool v6) {
        const auto listenerPort = acceptor->local_endpoint().port();
        kv::async::AcceptCeiling ceiling(v6 ? "capture: IPv6 listener" : "capture: IPv4 listener", log());
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::make_strand(self->nextFlowLoop()), useTuple);
            if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
            if (ec) {
                // Out of descriptors: the waiting flow is reset at once rather than left in the backlog.
                const bool atCeiling = kv::async::AcceptCeiling::isCeiling(ec);
                if (atCeiling && ceiling.refuseOne(acceptor->native_handle())) continue;
                if (!atCeiling) KV_WARNING(log(), "capture: accept failed: " + ec.message());
                asio::steady_timer pause(self->providerStrand_, std::chrono::milliseconds(atCeiling ? 10 : 50));
                co_await pause.async_wait(useTuple);
                continue;
            }
            ceiling.accepted();
            self->onAccepted(std::move(socket), v6, listenerPort);
        }
    }

    /// The loop the next accepted flow lives on, in turn (the v4 and v6 accept loops may run on
    /// different threads).
    asio::io_context& nextFlowLoop() {
        const auto& loops = options_.flowLoops;
        if (loops.empty()) return io_;
        return *loops[nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops.size()];
    }

    void onAccepted(asio::ip::tcp::socket socket, bool v6, std::uint16_t listenerPort) {
        std::error_code ec;
        auto destination = originalDestination(socket, v6);
        auto peer = socket.remote_endpoint(ec);
        // Connected to the listener itself, not redirected to it.
        if (!destination || ec || (destination->port() == listenerPort && destination->address().is_loopback())) {
            socket.set_option(asio::socket_base::linger(true, 0), ec);
            socket.close(ec);
            return;
        }
        auto holder = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
        proc::ConnectionKey key{IPPROTO_TCP, {peer.address(), peer.port()}, {destination->address(), destination->port()}};
        identify(key, [self = shared_from_this(), holder, destination = *destination](std::optional<AuditToken> token) {
            asio::post(self->providerStrand_, [self, holder, destination, token] {
                self->offerTCP(std::move(*holder), destination, token);
            });
        });
    }

    static asio::awaitable<void> receiveLoop(std::shared_ptr<TunnelHostImpl> self,
                                             std::shared_ptr<asio::ip::udp::socket> socket, bool v6) {
        const auto listenerPort = socket->local_endpoint().port();
        (void)v6;
        auto ends = [](const std::error_code& ec) { return ec == asio::error::operation_aborted; };
        auto dispatch = [&](DatagramBatch& batch, unsigned n) {
            for (unsigned i = 0; i < n; ++i) {
                auto& message = batch.header(i);
                std::optional<asio::ip::udp::endpoint> destination;
                for (auto* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                    if ((header->cmsg_level == SOL_IP && header->cmsg_type == IP_ORIGDSTADDR) ||
                        (header->cmsg_level == SOL_IPV6 && header->cmsg_type == IPV6_ORIGDSTADDR)) {
                        sockaddr_storage original{};
                        std::memcpy(&original, CMSG_DATA(header),
                                    std::min<std::size_t>(header->cmsg_len - CMSG_LEN(0), sizeof original));
                        destination = endpointFrom<asio::ip::udp::endpoint>(original);
                    }
                }
                auto from = endpointFrom<asio::ip::udp::endpoint>(batch.source(i));
                if (!destination || !from) continue;
                if (destination->port() == listenerPort && destination->address().is_loopback()) continue;
                self->dispatchDatagram(*from, *destination, batch.copy(i));
            }
            return true;
        };
        auto receiving = receiveBatches(*socket, true, ends, dispatch);
        co_await std::move(receiving);
    }

    std::unique_ptr<Worker> rulesWorker_;
    std::unique_ptr<proc::IdentityQueue> identities_;
    HostLearning learning_;
    std::unique_ptr<NftablesRules> nft_;  // used on the rules thread only
    bool rulesActive_ = false;            // rules thread

    // provider strand
    std::shared_ptr<NETransparentProxyProvider> provider_;
    std::vector<std::weak_ptr<NETransparentProxyProvider>> createdProviders_;
    TunnelStatus status_ = TunnelStatus::stopped;
    std::vector<std::function<void()>> pendingStops_;
    std::unique_ptr<asio::ip::tcp::acceptor> tcp4_, tcp6_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> retiredAcceptors_;
    std::shared_ptr<asio::ip::udp::socket> udp4_, udp6_;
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

TunnelHost::TunnelHost(asio::io_context& io, TunnelHostOptions options, NETransparentProxyProvider::Factory factory)
    : impl_(std::make_shared<TunnelHostImpl>(io, std::move(options), std::move(factory))) {
    if (impl_->isMemory()) memory_ = std::make_unique<MemoryCapture>(impl_);
}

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

MemoryCapture& TunnelHost::memory() {
    if (!memory_) throw std::logic_error("the tunnel host does not use the memory backend");
    return *memory_;
}

}  // namespace kv::netext

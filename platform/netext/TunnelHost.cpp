// The tunnel's life: start, stop, sleep, settings and the capture sockets; the public TunnelHost.
#include "platform/netext/TunnelHost.hpp"

#include <functional>
#include <map>
#include <mutex>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/ApplicationClasses.hpp"
#include "platform/netext/SocketMark.hpp"
#include "platform/netext/detail/HostLog.hpp"
#include "platform/netext/detail/ProviderCalls.hpp"
#include "platform/netext/detail/TunnelHostImpl.hpp"

namespace kv::netext {

namespace {

using detail::ProviderAccess;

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

TunnelHostImpl::TunnelHostImpl(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
                               NETransparentProxyProvider::Factory factory)
    : io_(io),
      clock_(clock),
      options_(withTable(std::move(options))),
      factory_(std::move(factory)),
      providerStrand_(asio::make_strand(io)),
      udpStrand_(asio::make_strand(io)),
      settings_(std::make_shared<detail::CaptureSettings>(
          options_.backend == CaptureBackend::nftables ? std::make_unique<NftablesRules>(options_.nftables) : nullptr,
          options_.learnedHosts, clock, options_.resolvConfPath, options_.connectionReset)),
      learning_(settings_->learning()),
      linkLocal_(std::make_unique<detail::LinkLocalRedirect>(std::move(options_.connectPrograms.dns),
                                                             options_.ownersAbsent, options_.resolvConfPath)),
      naming_(std::make_unique<detail::ConnectionNaming>(std::move(options_.connectPrograms.notes), learning_,
                                                         options_.firstBytesTimeout, options_.fakeAddressName,
                                                         options_.ownersAbsent)),
      narrowing_(std::make_unique<detail::ApplicationNarrowing>(std::move(options_.connectPrograms.marks),
                                                                options_.ownersAbsent)),
      programs_(std::make_unique<detail::ProgramAttachment>(std::move(options_.connectPrograms.programs))) {
    if (options_.handover) options_.handover->takeOver(settings_, options_.nftables.tableName);
    if (options_.backend == CaptureBackend::nftables) {
        // Each handed-back connection holds six descriptors (two sockets, two pipes).
        kv::async::raiseDescriptorLimit();
    }
}

void TunnelHostImpl::startTunnel(NETransparentProxyProvider::Options options,
                                 std::function<void(std::optional<kv::Error>)> done) {
    asio::post(providerStrand_,
               [self = shared_from_this(), options = std::move(options), done = std::move(done)]() mutable {
                   self->doStart(std::move(options), std::move(done));
               });
}

void TunnelHostImpl::stopTunnel(NEProviderStopReason reason, std::function<void()> done) {
    asio::post(providerStrand_, [self = shared_from_this(), reason, done = std::move(done)]() mutable {
        self->doStop(reason, std::move(done));
    });
}

void TunnelHostImpl::sleep(std::function<void()> done) {
    asio::post(providerStrand_, [self = shared_from_this(), done = std::move(done)]() mutable {
        if (!self->provider_) return done();
        KV_INFO(log(), "tunnel: the system is going to sleep");
        detail::callProvider<bool>(
            self->providerStrand_, "sleep", "sleep", self->options_.sleepTimeout,
            [&](auto answer) { self->provider_->sleep([answer] { answer(true); }); }, true, true,
            [done](bool) { done(); });
    });
}

void TunnelHostImpl::wake() {
    asio::post(providerStrand_, [self = shared_from_this()] {
        if (!self->provider_) return;
        KV_INFO(log(), "tunnel: the system woke up");
        detail::guarded(
            "wake", [&] { self->provider_->wake(); }, [] {});
    });
}

void TunnelHostImpl::sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> done) {
    asio::post(providerStrand_,
               [self = shared_from_this(), message = std::move(message), done = std::move(done)]() mutable {
                   if (!self->provider_) return done(std::nullopt);
                   detail::callProvider<std::optional<ByteBuffer>>(
                       self->providerStrand_, "handleAppMessage", "a message", self->options_.messageTimeout,
                       [&](auto answer) { self->provider_->handleAppMessage(std::move(message), answer); },
                       std::nullopt, std::nullopt, std::move(done));
               });
}

TunnelStatus TunnelHostImpl::status() const {
    std::lock_guard lock(stateMutex_);
    return status_;
}

std::shared_ptr<NETransparentProxyProvider> TunnelHostImpl::provider() const {
    std::lock_guard lock(stateMutex_);
    return publishedProvider_;
}

std::optional<NETransparentProxyNetworkSettings> TunnelHostImpl::currentSettings() const {
    std::lock_guard lock(stateMutex_);
    return currentSettings_;
}

std::optional<IdentificationStatus> TunnelHostImpl::identification() const {
    if (!naming_ || !narrowing_) return std::nullopt;
    auto status = naming_->identification();
    status.everyApplicationBecause = narrowing_->refused();
    return status;
}

std::optional<CaptureRuleSet> TunnelHostImpl::memoryRules() const { return settings_->memoryRules(); }

void TunnelHostImpl::applySettings(std::optional<NETransparentProxyNetworkSettings> settings,
                                   std::function<void(std::optional<kv::Error>)> completion) {
    asio::post(providerStrand_, [self = shared_from_this(), settings = std::move(settings),
                                 completion = std::move(completion)]() mutable {
        if (!self->provider_ || self->shutDown_)
            return completion(captureError(CaptureErrorCode::notRunning, "The tunnel is not running"));
        self->applyCapture(std::move(settings), true, std::move(completion));
    });
}

void TunnelHostImpl::applyCapture(std::optional<NETransparentProxyNetworkSettings> settings, bool byClass,
                                  std::function<void(std::optional<kv::Error>)> completion) {
    auto config = ports_;
    auto classes =
        byClass && settings && narrowing_ ? narrowing_->classify(settings->applicationRules) : ApplicationClasses{};
    config.applicationMarks = classes.marks;
    settings_->apply(
        std::move(settings), std::move(config),
        [self = shared_from_this(), byClass, classes = std::move(classes), completion = std::move(completion)](
            std::optional<kv::Error> error, std::optional<NETransparentProxyNetworkSettings> applied) mutable {
            asio::post(self->providerStrand_,
                       [self, byClass, applied = std::move(applied), classes = std::move(classes),
                        completion = std::move(completion), error = std::move(error)]() mutable {
                           if (!error && self->narrowing_ && applied &&
                               !self->narrowing_->narrow(classes, applied->applicationRules) && byClass)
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

void TunnelHostImpl::runsAfterAFailedStart() {
    if (status_ != TunnelStatus::failed || !currentSettings_) return;
    KV_INFO(log(), "tunnel: running (the provider's start failed; the settings it applied since capture)");
    setStatus(TunnelStatus::running);
    if (options_.started) options_.started();
}

void TunnelHostImpl::shutdown() {
    shutDown_ = true;
    // Learnings the rules thread did not take are released; then the threads stop, so that
    // nothing uses the rules context meanwhile.
    settings_->shutdown();
    naming_.reset();
    narrowing_.reset();
    programs_.reset();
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

void TunnelHostImpl::setStatus(TunnelStatus status) {
    std::lock_guard lock(stateMutex_);
    status_ = status;
    publishedProvider_ = provider_;
    if (status == TunnelStatus::stopped) currentSettings_.reset();
}

void TunnelHostImpl::doStart(NETransparentProxyProvider::Options options,
                             std::function<void(std::optional<kv::Error>)> done) {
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
        asio::post(self->providerStrand_,
                   [self, error = std::move(error), options = std::move(options), done = std::move(done)]() mutable {
                       self->continueStart(std::move(error), std::move(options), std::move(done));
                   });
    });
}

void TunnelHostImpl::continueStart(std::optional<kv::Error> error, NETransparentProxyProvider::Options options,
                                   std::function<void(std::optional<kv::Error>)> done) {
    if (!error) error = openCaptureSockets();
    if (!error) {
        provider_ = factory_ ? factory_() : nullptr;
        if (!provider_) error = captureError(CaptureErrorCode::notRunning, "The provider factory created no provider");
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
                return done(error ? error
                                  : captureError(CaptureErrorCode::notRunning, "The tunnel stopped while starting"));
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

void TunnelHostImpl::doStop(NEProviderStopReason reason, std::function<void()> done) {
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

void TunnelHostImpl::finishStop() {
    setStatus(TunnelStatus::stopped);
    KV_INFO(log(), "tunnel: stopped");
    if (options_.stopped) options_.stopped();
    auto stops = std::move(pendingStops_);
    pendingStops_.clear();
    for (auto& stop : stops) stop();
}

void TunnelHostImpl::dropProvider() {
    if (provider_) ProviderAccess::detach(*provider_);
    provider_.reset();
    std::lock_guard lock(stateMutex_);
    publishedProvider_.reset();
}

void TunnelHostImpl::teardownCapture(std::function<void()> then) {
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

TunnelHostOptions TunnelHostImpl::withTable(TunnelHostOptions options) {
    if (options.backend != CaptureBackend::nftables) options.handover.reset();
    if (options.handover) options.nftables.tableName = options.handover->tableFor(options.nftables.tableName);
    return options;
}

std::optional<kv::Error> TunnelHostImpl::openCaptureSockets() {
    ports_ = CaptureRulesetConfig{};
    ports_.bypassMark = bypassMark();
    ports_.applicationMark = kApplicationMark;
    ports_.applicationMarkMask = kApplicationMarkMask;
    if (isMemory()) return std::nullopt;
    if (programs_) programs_->serve(true);
    const auto& handover = options_.handover;
    sockets_ = std::make_unique<detail::CaptureSockets>(io_, options_.flowLoops, providerStrand_, udpStrand_,
                                                        handover ? handover->migration() : nullptr);
    auto error = sockets_->open(shared_from_this(), ports_,
                                handover ? handover->takeListeners() : std::map<std::string, kv::UniqueFd>{});
    ports_.ownTcpPorts = {ports_.tcpPort4, ports_.tcpPort6};
    ports_.ownUdpPorts = {ports_.udpPort4, ports_.udpPort6};
    if (!error) openDNSListeners();
    if (!error && handover) handover->serving(sockets_->descriptors(), programs_->stored());
    return error;
}

void TunnelHostImpl::closeCaptureSockets() {
    // Nothing of the kernel's programs acts while the tunnel does not run.
    if (programs_) programs_->serve(false);
    if (linkLocal_) linkLocal_->listeners(std::nullopt);
    sockets_.reset();
}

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

std::optional<NETransparentProxyNetworkSettings> TunnelHost::currentSettings() const {
    return impl_->currentSettings();
}

std::optional<std::string> TunnelHost::learnedHostname(const asio::ip::address& address) const {
    return impl_->learnedHostname(address);
}

std::optional<IdentificationStatus> TunnelHost::identification() const { return impl_->identification(); }

std::shared_ptr<FlowInjector> TunnelHost::injector() {
    if (!impl_->isMemory()) throw std::logic_error("the tunnel host does not use the memory backend");
    return impl_;
}

}  // namespace kv::netext

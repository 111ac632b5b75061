// The tunnel's life: start, stop, sleep, wake, messages and shutdown; the public TunnelHost.
#include "platform/netext/TunnelHost.hpp"

#include <functional>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "platform/async/DescriptorCeiling.hpp"
#include "platform/log/Log.hpp"
#include "platform/netext/ApplicationNarrowing.hpp"
#include "platform/netext/CaptureSettings.hpp"
#include "platform/netext/ConnectionNaming.hpp"
#include "platform/netext/LinkLocalRedirect.hpp"
#include "platform/netext/ProgramAttachment.hpp"
#include "platform/netext/UDPFlowTable.hpp"
#include "platform/netext/detail/HostLog.hpp"
#include "platform/netext/detail/ProviderCalls.hpp"
#include "platform/netext/TunnelHostImpl.hpp"

namespace kv::netext {

namespace {

using detail::ProviderAccess;

using detail::log;

/// This run's table beside the previous run's, which captures until this one is loaded.
TunnelHostOptions withTable(TunnelHostOptions options) {
    // A handover concerns nftables tables only, so it is dropped for other backends, and the later
    // tests of options_.handover need not look at the backend again.
    if (options.backend != CaptureBackend::nftables) options.handover.reset();
    if (options.handover) options.nftables.tableName = options.handover->tableFor(options.nftables.tableName);
    return options;
}

/// How the flows the provider declines are handed back (the offering adds the learned names).
HandBackOptions handBackOptions(const TunnelHostOptions& options, const kv::Clock& clock) {
    HandBackOptions handBack;
    handBack.connectTimeout = options.connectTimeout;
    // The kernel's rules would capture a handed-back connection again if its socket lacked the
    // mark, so only the memory backend may do without it.
    handBack.requireMark = options.backend != CaptureBackend::memory;
    // Only the address is kept, so the clock must outlive the connections handed back.
    handBack.clock = &clock;
    handBack.relay = options.handBackRelay;
    handBack.names = options.handBackNames;
    return handBack;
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
    // Reached only by a value that is none of the enumerators.
    return "stopped";
}

// =============================================================================================

std::shared_ptr<TunnelHostImpl> TunnelHostImpl::create(asio::io_context& io, const kv::Clock& clock,
                                                       TunnelHostOptions options,
                                                       NETransparentProxyProvider::Factory factory) {
    // The parts get their owner here and not in the constructor, because no shared pointer to the
    // host exists until make_shared returns. A host constructed directly would leave them without
    // one.
    auto host = std::make_shared<TunnelHostImpl>(io, clock, std::move(options), std::move(factory));
    host->offering_.ownedBy(host);
    host->redirectedDNS_.ownedBy(host);
    host->apply_.ownedBy(host);
    host->memory_.ownedBy(host);
    return host;
}

TunnelHostImpl::TunnelHostImpl(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
                               NETransparentProxyProvider::Factory factory)
    : options_(withTable(std::move(options))),
      factory_(std::move(factory)),
      providerStrand_(asio::make_strand(io)),
      udpStrand_(asio::make_strand(io)),
      settings_(std::make_shared<CaptureSettings>(
          options_.backend == CaptureBackend::nftables ? std::make_unique<NftablesRules>(options_.nftables) : nullptr,
          options_.learnedHosts, clock, options_.resolvConfPath, options_.connectionReset)),
      // Each of the connect-time programs' jobs goes to its one user, and nowhere else.
      linkLocal_(std::make_shared<LinkLocalRedirect>(std::move(options_.connectPrograms.dns), options_.ownersAbsent,
                                                     options_.resolvConfPath)),
      naming_(std::make_shared<ConnectionNaming>(std::move(options_.connectPrograms.notes), learningShare(),
                                                 options_.firstBytesTimeout, options_.fakeAddressName,
                                                 options_.ownersAbsent)),
      narrowing_(
          std::make_shared<ApplicationNarrowing>(std::move(options_.connectPrograms.marks), options_.ownersAbsent)),
      programs_(std::make_shared<ProgramAttachment>(std::move(options_.connectPrograms.programs))),
      udpFlows_(std::make_shared<UDPFlowTable>(options_.maxUDPFlows)),
      sockets_(io, options_.flowLoops, providerStrand_, udpStrand_, options_.backend == CaptureBackend::memory,
               options_.handover, settings_, programs_, linkLocal_),
      offering_(providerStrand_, udpStrand_, clock, options_.udpIdleTimeout, handBackOptions(options_, clock), naming_,
                learningShare(), udpFlows_, state_),
      redirectedDNS_(udpStrand_, clock, options_.udpIdleTimeout, linkLocal_, naming_, udpFlows_, offering_),
      apply_(providerStrand_, settings_, narrowing_, linkLocal_, sockets_.ports(), *this),
      memory_(io, providerStrand_, clock, options_.udpIdleTimeout, naming_, offering_, state_, settings_) {
    // Done in the body, once the settings exist and withTable has chosen this run's table name, as
    // the takeover needs both.
    if (options_.handover) options_.handover->takeOver(settings_, options_.nftables.tableName);
    if (options_.backend == CaptureBackend::nftables) {
        // Each handed-back connection holds six descriptors (two sockets, two pipes).
        kv::async::raiseDescriptorLimit();
    }
}

TunnelHostImpl::~TunnelHostImpl() = default;

// Points at the learning inside the settings but shares the settings' ownership, so whoever holds
// it keeps the whole settings object alive.
std::shared_ptr<HostLearning> TunnelHostImpl::learningShare() const { return {settings_, &settings_->learning()}; }

void TunnelHostImpl::startTunnel(NETransparentProxyProvider::Options options,
                                 std::function<void(std::optional<kv::Error>)> done) {
    // Start, stop, sleep, wake and messages are all posted to the provider strand, so they run one
    // at a time and provider_ needs no lock there. The captured self keeps the host alive until
    // the handler has run.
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
        // With no provider there is nothing to wait for, and the caller, who may be holding up the
        // machine's sleep, is answered at once.
        if (!self->provider_) return done();
        KV_INFO(log(), "tunnel: the system is going to sleep");
        // The two values after the call stand for a provider that throws and one that exceeds
        // sleepTimeout. Both are true and the result is ignored, so done runs in either case and a
        // stuck provider delays sleep no longer than the timeout.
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
        // Wake has no completion to answer, so nothing follows a failure and the tunnel's status
        // stays as it was.
        detail::guarded(
            "wake", [&] { self->provider_->wake(); }, [] {});
    });
}

void TunnelHostImpl::sendProviderMessage(ByteBuffer message, std::function<void(std::optional<ByteBuffer>)> done) {
    asio::post(providerStrand_,
               [self = shared_from_this(), message = std::move(message), done = std::move(done)]() mutable {
                   if (!self->provider_) return done(std::nullopt);
                   // A throw and a timeout both answer with nothing, as does a missing provider;
                   // the sender cannot tell these from a provider that chose to send no reply.
                   detail::callProvider<std::optional<ByteBuffer>>(
                       self->providerStrand_, "handleAppMessage", "a message", self->options_.messageTimeout,
                       [&](auto answer) { self->provider_->handleAppMessage(std::move(message), answer); },
                       std::nullopt, std::nullopt, std::move(done));
               });
}

std::optional<IdentificationStatus> TunnelHostImpl::identification() const {
    // After shutdown the naming has been stopped, so there is no status to report. Before it, the
    // answer joins the naming's own status with the reasons the narrowing gives.
    if (shutDown_) return std::nullopt;
    auto status = naming_->identification();
    status.everyApplicationBecause = narrowing_->refused();
    status.noScopeBecause = narrowing_->unavailable();
    return status;
}

std::optional<std::string> TunnelHostImpl::learnedHostname(const asio::ip::address& address) const {
    return settings_->learning().hostname(address);
}

std::shared_ptr<FlowInjector> TunnelHostImpl::injector() {
    if (options_.backend != CaptureBackend::memory)
        throw std::logic_error("the tunnel host does not use the memory backend");
    return memory_.share();
}

// True from just before startProxy, so a provider may apply settings within its start, and still
// true after a failed start. It turns false once the provider is dropped or the host is shut down.
bool TunnelHostImpl::takesSettings() const { return provider_ && !shutDown_; }

void TunnelHostImpl::applied(std::optional<NETransparentProxyNetworkSettings> settings) {
    const bool some = settings.has_value();
    state_.applied(std::move(settings));
    // A failed start keeps its provider, so settings applied later can still bring the tunnel to
    // running. Clearing the settings does not: it leaves the status at failed.
    if (state_.status() != TunnelStatus::failed || !some) return;
    KV_INFO(log(), "tunnel: running (the provider's start failed; the settings it applied since capture)");
    setStatus(TunnelStatus::running);
    // The failed start did not make this call. The status is running by now, so further settings
    // return above and do not repeat it.
    if (options_.started) options_.started();
}

void TunnelHostImpl::shutdown() {
    // Set first, so that a start still queued on the provider strand is answered with notRunning
    // instead of opening the capture again.
    shutDown_ = true;
    // Learnings the rules thread did not take are released; then the threads stop, so that
    // nothing uses the rules context meanwhile.
    settings_->shutdown();
    naming_->stop();
    // The programs and the link-local redirect stay as they stand: the next run takes them over.
    sockets_.release();
    udpFlows_->endAll();
    provider_.reset();
    // Providers may outlive the host (held by the extension); their executor may not.
    for (auto& weak : createdProviders_)
        if (auto provider = weak.lock()) ProviderAccess::release(*provider);
    state_.set(TunnelStatus::stopped, nullptr);
}

// Publishes the provider together with the status: a change of provider_ reaches the state through
// the next call of this.
void TunnelHostImpl::setStatus(TunnelStatus status) { state_.set(status, provider_); }

void TunnelHostImpl::doStart(NETransparentProxyProvider::Options options,
                             std::function<void(std::optional<kv::Error>)> done) {
    if (shutDown_) return done(captureError(CaptureErrorCode::notRunning, "The system is shutting down"));
    switch (state_.status()) {
        case TunnelStatus::starting:
        case TunnelStatus::stopping:
            return done(captureError(CaptureErrorCode::busy, "The tunnel is already starting or stopping"));
        // Starting a running tunnel succeeds without touching the provider, and the options of
        // this second call are not used.
        case TunnelStatus::running: return done(std::nullopt);
        // The provider whose start failed is let go first, so the new start gets a fresh one from
        // the factory.
        case TunnelStatus::failed: dropProvider(); break;
        case TunnelStatus::stopped: break;
    }
    // Set before the rules are prepared, so that a second start arriving meanwhile is turned away
    // as busy.
    setStatus(TunnelStatus::starting);
    KV_INFO(log(), "tunnel: starting");
    settings_->prepare([self = shared_from_this(), options = std::move(options),
                        done = std::move(done)](std::optional<kv::Error> error) mutable {
        // Whichever thread the preparation answers on, the start goes on in the provider strand,
        // where provider_ and the status are changed.
        asio::post(self->providerStrand_,
                   [self, error = std::move(error), options = std::move(options), done = std::move(done)]() mutable {
                       self->continueStart(std::move(error), std::move(options), std::move(done));
                   });
    });
}

void TunnelHostImpl::continueStart(std::optional<kv::Error> error, NETransparentProxyProvider::Options options,
                                   std::function<void(std::optional<kv::Error>)> done) {
    // The first error wins: if preparing failed, no sockets are opened, and if either failed, the
    // factory is not called. A provider is thus made only when the capture is ready for it.
    if (!error) error = sockets_.open(offering_.share(), redirectedDNS_.share());
    if (!error) {
        provider_ = factory_ ? factory_() : nullptr;
        if (!provider_) error = captureError(CaptureErrorCode::notRunning, "The provider factory created no provider");
    }
    if (error) {
        KV_ERROR(log(), "tunnel: start failed: " + error->text());
        // Undoes whatever part of the capture was set up. The status becomes stopped before done
        // is called, so a caller that starts again from done is not refused as busy.
        teardownCapture([self = shared_from_this(), done, error] {
            self->setStatus(TunnelStatus::stopped);
            done(error);
        });
        return;
    }
    // The list is weak, so it keeps no provider alive; dropping expired entries stops it from
    // growing with each restart. Shutdown uses it to release providers that others still hold.
    std::erase_if(createdProviders_, [](const auto& weak) { return weak.expired(); });
    createdProviders_.push_back(provider_);
    // Attached before startProxy is called, so that the provider can apply its settings while it
    // starts.
    ProviderAccess::attach(*provider_, providerStrand_, apply_.share());
    // The status was starting already; this call puts the new provider into the state, where
    // provider() finds it.
    setStatus(TunnelStatus::starting);
    // The completion compares this copy with provider_ to see whether the host has moved on to
    // another provider or to none.
    auto provider = provider_;
    detail::callProvider<std::optional<kv::Error>>(
        providerStrand_, "startProxy", "the start", options_.startTimeout,
        [&](auto answer) { provider->startProxy(std::move(options), answer); },
        captureError(CaptureErrorCode::notRunning, "The provider's start threw"),
        captureError(CaptureErrorCode::timedOut, "The provider did not finish starting in time"),
        [self = shared_from_this(), provider, done](std::optional<kv::Error> error) {
            // A stop can overtake the start. If it does, a provider that then reports success
            // still gives done an error (notRunning), and its own error is passed on if it has
            // one; the sockets are not started and the status is left to the stop.
            if (self->provider_ != provider || self->state_.status() != TunnelStatus::starting)
                return done(error ? error
                                  : captureError(CaptureErrorCode::notRunning, "The tunnel stopped while starting"));
            // Flows are offered once the provider has started: what waits in handed-over
            // listeners is decided by it, not handed back for want of a provider.
            self->sockets_.start();
            // The sockets are already started here, also for a failed start. The provider and the
            // capture are kept, and settings applied later can still turn failed into running.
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
    // Queued before the status is looked at: a stop that arrives during another adds its
    // completion and returns, and finishStop answers them together.
    pendingStops_.push_back(std::move(done));
    if (state_.status() == TunnelStatus::stopping) return;
    // Without a provider there is nobody to ask, but the rules and sockets may still be there. A
    // stop of a stopped tunnel comes this way too, and passes through stopping to stopped with the
    // callback called again.
    if (!provider_) {
        setStatus(TunnelStatus::stopping);
        return teardownCapture([self = shared_from_this()] { self->finishStop(); });
    }
    KV_INFO(log(), fmt::format("tunnel: stopping (reason {})", static_cast<int>(reason)));
    setStatus(TunnelStatus::stopping);
    auto provider = provider_;
    // A provider that throws or exceeds stopTimeout counts as stopped, so it cannot hold up the
    // teardown.
    detail::callProvider<bool>(
        providerStrand_, "stopProxy", "the stop", options_.stopTimeout,
        [&](auto answer) { provider->stopProxy(reason, [answer] { answer(true); }); }, true, true,
        [self = shared_from_this(), provider](bool) {
            // The host may have let go of this provider while it was stopping, as shutdown does; a
            // late answer then starts no teardown.
            if (self->provider_ != provider) return;
            // Dropped before the teardown, so that settings the provider still tries to apply are
            // refused while the rules are being removed.
            self->dropProvider();
            self->teardownCapture([self] { self->finishStop(); });
        });
}

void TunnelHostImpl::finishStop() {
    // Set before the callbacks, so that they see the tunnel as stopped and can start it again.
    setStatus(TunnelStatus::stopped);
    KV_INFO(log(), "tunnel: stopped");
    if (options_.stopped) options_.stopped();
    auto stops = std::move(pendingStops_);
    // A moved-from container has no guaranteed content; clearing it makes sure the next stop
    // begins with an empty list.
    pendingStops_.clear();
    for (auto& stop : stops) stop();
}

void TunnelHostImpl::dropProvider() {
    // Others may still hold the provider after the reset, so its link to the host is cut while the
    // host still has the pointer.
    if (provider_) ProviderAccess::detach(*provider_);
    provider_.reset();
    state_.dropProvider();
}

void TunnelHostImpl::teardownCapture(std::function<void()> then) {
    // The rules go first and the sockets only once that is done: in the other order, connections
    // would still be captured with no listener left to take them.
    settings_->remove([self = shared_from_this(), then = std::move(then)]() mutable {
        // A requested stop: nothing of the capture stays with the store.
        if (self->options_.handover) self->options_.handover->release();
        asio::post(self->providerStrand_, [self, then = std::move(then)] {
            self->sockets_.close();
            // The UDP flows are ended on their own strand. The continuation does not wait for
            // that, so the tunnel can be reported as stopped shortly before the last flow has
            // ended.
            asio::post(self->udpStrand_, [self] { self->udpFlows_->endAll(); });
            then();
        });
    });
}

// =============================================================================================

TunnelHost::TunnelHost(asio::io_context& io, const kv::Clock& clock, TunnelHostOptions options,
                       NETransparentProxyProvider::Factory factory)
    : impl_(TunnelHostImpl::create(io, clock, std::move(options), std::move(factory))) {}

// Handlers still queued can hold the implementation beyond this point, so it is shut down
// explicitly instead of relying on its destructor.
TunnelHost::~TunnelHost() { impl_->shutdown(); }

void TunnelHost::startTunnel(NETransparentProxyProvider::Options options,
                             std::function<void(std::optional<kv::Error>)> completion) {
    // The completion runs later on the provider strand and not inside this call; blocking in it
    // would hold up the tunnel's other work.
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

TunnelStatus TunnelHost::status() const { return impl_->state().status(); }

// Gives the provider last published with the status, not the strand's own provider_, which callers
// outside the strand must not read.
std::shared_ptr<NETransparentProxyProvider> TunnelHost::provider() const { return impl_->state().provider(); }

std::optional<NETransparentProxyNetworkSettings> TunnelHost::currentSettings() const {
    return impl_->state().settings();
}

std::optional<std::string> TunnelHost::learnedHostname(const asio::ip::address& address) const {
    return impl_->learnedHostname(address);
}

std::optional<IdentificationStatus> TunnelHost::identification() const { return impl_->identification(); }

// Throws std::logic_error unless the host was made with the memory backend.
std::shared_ptr<FlowInjector> TunnelHost::injector() { return impl_->injector(); }

}  // namespace kv::netext

/*
 * Runs the life of a capture by posting each request to one worker thread, so the table, the
 * active flag and the loaded ports need no lock. The capture must be prepared before settings
 * load; an apply then compiles the rules, loads them into the kernel or keeps them in memory, and
 * publishes their host classes for learning. Learned addresses are flushed on the same thread,
 * which also arms a timer to expire them. What other threads read or set, such as the DNS flags
 * and the memory rules, sits behind a mutex. Removal undoes it all, and shutdown stops the thread
 * before it cleans up.
 */
#include "platform/netext/CaptureSettings.hpp"

#include <fstream>
#include <sstream>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "platform/async/ClockTimer.hpp"
#include "platform/netext/LinkLocalDNS.hpp"
#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext {

using detail::log;

namespace {

// Looks at ports only: a rule for port 53 towards a single address is enough for true. Both forms
// of compiled rules are searched, the disjoint elements and the classes.
bool capturesPort(const CaptureRuleSet& rules, bool tcp, bool v6, std::uint16_t port) {
    for (const auto& e : tcp ? (v6 ? rules.tcp6 : rules.tcp4) : (v6 ? rules.udp6 : rules.udp4))
        if (e.portFirst <= port && port <= e.portLast) return true;
    for (const auto& c :
         tcp ? (v6 ? rules.tcp6Classes : rules.tcp4Classes) : (v6 ? rules.udp6Classes : rules.udp4Classes))
        for (auto [first, last] : c.ports)
            if (first <= port && port <= last) return true;
    return false;
}

}  // namespace

// `learning_` is declared before `nft_`, so the null test on `nftables` runs before the pointer is
// moved from. Swapping the two members would make it read as null every time.
CaptureSettings::CaptureSettings(std::unique_ptr<NftablesRules> nftables, LearnedHostLimits limits,
                                 const kv::Clock& clock, std::string resolvConfPath, ResetMethod reset)
    : worker_(std::make_unique<kv::async::EventLoopThread>("capture-rules")),
      clock_(clock),
      learning_(limits, nftables != nullptr, clock),
      nft_(std::move(nftables)),
      reset_(reset),
      resolvConfPath_(std::move(resolvConfPath)) {}

void CaptureSettings::handOver(std::shared_ptr<Handover> handover, std::string table) {
    handover_ = std::move(handover);
    table_ = std::move(table);
}

void CaptureSettings::prepare(std::function<void(std::optional<kv::Error>)> done) {
    asio::post(worker_->context(), [self = shared_from_this(), done = std::move(done)] {
        std::optional<kv::Error> error;
        // The previous run's table still diverts by the routing this run loads again.
        if (self->nft_) error = self->nft_->removeStale(self->handover_ && self->handover_->previousTable());
        // After a failed cleanup this stays false, and load() then refuses with `notRunning`.
        if (!error) self->active_ = true;
        done(std::move(error));
    });
}

void CaptureSettings::apply(std::optional<NETransparentProxyNetworkSettings> settings, CaptureRulesetConfig config,
                            Applied done) {
    // The lambda owns the settings and is mutable so that they can be moved on to `done` at the
    // end, whether or not the load succeeded.
    asio::post(worker_->context(),
               [self = shared_from_this(), settings = std::move(settings), config, done = std::move(done)]() mutable {
                   // Absent settings compile like default-constructed ones.
                   const NETransparentProxyNetworkSettings none;
                   auto rules = compileCaptureRules(settings ? *settings : none, {}, config.applicationMarks);
                   logCaptureRules(rules, log());
                   self->warnAboutLinkLocalResolvers(rules);
                   self->noteDNSCapture(rules);
                   auto error = self->load(rules, config);
                   // A failed load publishes nothing, so learning is not given host classes that
                   // were not loaded.
                   if (!error) self->learning_.publish(rules.hostClasses);
                   done(std::move(error), std::move(settings));
               });
}

void CaptureSettings::remove(std::function<void()> done) {
    asio::post(worker_->context(), [self = shared_from_this(), done = std::move(done)] {
        self->releaseInheritedRules();
        // Cleared so that the first load after a new prepare() stores its table's owner again.
        self->handedOver_ = false;
        // A failure is only logged; `done` runs either way.
        if (auto error = self->removeCapture()) KV_ERROR(log(), "tunnel: " + error->text());
        done();
    });
}

void CaptureSettings::learn(ResolvedAddresses resolved, std::function<void()> done) {
    learning_.learn(std::move(resolved), std::move(done), [self = shared_from_this()] {
        asio::post(self->worker_->context(), [self] {
            // The pointer is null while the capture is inactive, and for the memory backend as
            // well.
            self->learning_.flush(self->active_ ? self->nft_.get() : nullptr);
            self->scheduleExpiry();
        });
    });
}

std::optional<CaptureRuleSet> CaptureSettings::memoryRules() const {
    std::lock_guard lock(memoryMutex_);
    return memoryRules_;
}

void CaptureSettings::shutdown() {
    learning_.close();
    // With the thread gone, the rules-thread fields can be used from here directly. `worker_` is
    // null from now on, so nothing that removeCapture() calls may post to it.
    worker_.reset();
    if (active_ && handedOver_) {
        // The store holds the table and the listeners for the next run; should it drop them,
        // the kernel deletes the table.
        KV_INFO(log(), "tunnel: the capture stays with the service manager for the next run");
    } else if (active_) {
        if (auto error = removeCapture()) KV_ERROR(log(), "tunnel: " + error->text());
    }
}

std::optional<kv::Error> CaptureSettings::load(const CaptureRuleSet& rules, const CaptureRulesetConfig& config) {
    if (!active_) return captureError(CaptureErrorCode::notRunning, "The tunnel is not running");
    // The memory backend never sets `loaded_`, so endConnections() has nothing to reset for it.
    if (!nft_) {
        std::lock_guard lock(memoryMutex_);
        memoryRules_ = rules;
        return std::nullopt;
    }
    // Addresses already learned go in with the table, so a reload does not have to wait for new
    // DNS answers.
    auto error = nft_->load(rules, config, learning_.elementsFor(rules.hostClasses));
    if (!error) {
        // Kept only on success: endConnections() needs the ports of the table that is really
        // loaded.
        loaded_ = config;
        handOverRules();
    }
    return error;
}

/// After a load: the store holds this run's table from now on, and the previous run's table
/// goes with its owner.
void CaptureSettings::handOverRules() {
    if (!handover_) return;
    // The owner is stored once, not at each reload. Without a descriptor the flag stays false, so
    // the next load tries again and shutdown() removes the table.
    if (!handedOver_) {
        const int owner = nft_->ownerDescriptor();
        if (owner >= 0) {
            handover_->keepTable(table_, owner);
            handedOver_ = true;
        } else {
            KV_WARNING(log(), "capture: the table's netlink socket is not known; the table ends with this run");
        }
    }
    // Comes after the new table is loaded, so the two overlap and no gap opens in the capture.
    releaseInheritedRules();
}

void CaptureSettings::releaseInheritedRules() {
    if (!handover_) return;
    if (auto previous = handover_->releasePreviousTable())
        KV_INFO(log(), "capture: took over from the previous run (its table \"" + *previous + "\" is gone)");
}

/// Where the kernel cannot send DNS to a link-local resolver to the extension (its packets
/// need their interface, so the routing cannot): said once per resolver while the capture is
/// active.
void CaptureSettings::warnAboutLinkLocalResolvers(const CaptureRuleSet& rules) {
    if (!nft_) return;
    std::string why;
    {
        // The reason is copied out so that the resolver file is read and the warnings are written
        // without holding the mutex.
        std::lock_guard lock(memoryMutex_);
        if (!linkLocalUncaptured_) return;
        why = *linkLocalUncaptured_;
    }
    for (const auto& server : linkLocalNameservers(resolvConfPath_)) {
        const bool v6 = server.find(':') != std::string::npos;
        // The port test comes first, so a resolver is marked as warned only when the rules do
        // capture DNS for its family. One passed over now can still be named after a later apply.
        if (!capturesPort(rules, false, v6, 53) || !warnedResolvers_.insert(server).second) continue;
        KV_WARNING(log(), fmt::format("capture: DNS to the link-local resolver {} ({}) is not captured ({}): its "
                                      "answers are not decided by the rules and remote DNS does not hold for them",
                                      server, resolvConfPath_, why));
    }
}

void CaptureSettings::noteDNSCapture(const CaptureRuleSet& rules) {
    std::lock_guard lock(memoryMutex_);
    // Filled by position: UDP over IPv4, UDP over IPv6, then TCP over IPv4 and over IPv6.
    dnsCaptured_ = {capturesPort(rules, false, false, 53), capturesPort(rules, false, true, 53),
                    capturesPort(rules, true, false, 53), capturesPort(rules, true, true, 53)};
}

// Logs nothing itself; the next apply reads the reason.
void CaptureSettings::linkLocalDNS(std::optional<std::string> uncaptured) {
    std::lock_guard lock(memoryMutex_);
    linkLocalUncaptured_ = std::move(uncaptured);
}

std::optional<kv::Error> CaptureSettings::removeCapture() {
    // Must come first, since it needs the table still in place and the ports in `loaded_`, which
    // the next line drops.
    if (active_) endConnections();
    loaded_.reset();
    // A capture started later names its link-local resolvers afresh.
    warnedResolvers_.clear();
    // Set before the table is removed, so the capture counts as inactive even if that removal
    // fails.
    active_ = false;
    learning_.clear();
    {
        std::lock_guard lock(memoryMutex_);
        memoryRules_.reset();
    }
    return nft_ ? nft_->remove() : std::nullopt;
}

/// Before the table goes. Deleting it would drop the kernel's address translation of the
/// connections it redirected, whose packets would then no longer reach either end. So the
/// table first stays without its redirects (no new connection is taken, those taken keep
/// their translation), then each connection it redirected is reset.
void CaptureSettings::endConnections() {
    if (!nft_ || !loaded_) return;
    // Not fatal: the reset goes ahead, though new connections may still arrive during it.
    if (auto error = nft_->closeToNewConnections())
        KV_WARNING(log(), "tunnel: " + error->text() + "; connections may still be captured during the reset");
    std::vector<asio::ip::tcp::endpoint> listeners;
    // A port of 0 means no listener for that family, so there is nothing to reset.
    if (loaded_->tcpPort4) listeners.emplace_back(asio::ip::address_v4::loopback(), loaded_->tcpPort4);
    if (loaded_->tcpPort6) listeners.emplace_back(asio::ip::address_v6::loopback(), loaded_->tcpPort6);
    const auto reset = resetConnectionsTo(listeners, reset_);
    KV_INFO(log(), fmt::format("tunnel: {} captured connections were reset (by {})", reset.reset, reset.how));
}

/// While anything is learned, expired names leave the table and the kernel's sets every
/// `expiryInterval`.
void CaptureSettings::scheduleExpiry() {
    // One timer at a time: learning more names while it is pending does not add another.
    if (expiryScheduled_ || !active_) return;
    expiryScheduled_ = true;
    auto timer = std::make_shared<kv::async::ClockTimer>(worker_->context().get_executor(), clock_);
    timer->expires_after(learning_.expiryInterval());
    // The weak pointer keeps a waiting timer from prolonging this object's life, while the
    // captured `timer` keeps the timer itself alive until its handler has run.
    timer->async_wait([weakSelf = weak_from_this(), timer](std::error_code ec) {
        auto self = weakSelf.lock();
        if (!self || ec) return;
        // Cleared before the call below, which would otherwise return at its first check and end
        // the sweeps.
        self->expiryScheduled_ = false;
        if (self->active_ && self->learning_.expire(self->nft_.get())) self->scheduleExpiry();
    });
}

}  // namespace kv::netext

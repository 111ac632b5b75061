#include "platform/netext/CaptureSettings.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "platform/netext/detail/HostLog.hpp"

namespace kv::netext::detail {

CaptureSettings::CaptureSettings(std::unique_ptr<NftablesRules> nftables, LearnedHostLimits limits,
                                 const kv::Clock& clock)
    : worker_(std::make_unique<kv::async::EventLoopThread>("capture-rules")),
      learning_(limits, nftables != nullptr, clock.monotonicReading()),
      nft_(std::move(nftables)) {}

void CaptureSettings::prepare(std::function<void(std::optional<kv::Error>)> done) {
    asio::post(worker_->context(), [self = shared_from_this(), done = std::move(done)] {
        std::optional<kv::Error> error;
        if (self->nft_) error = self->nft_->removeStale();
        if (!error) self->active_ = true;
        done(std::move(error));
    });
}

void CaptureSettings::apply(std::optional<NETransparentProxyNetworkSettings> settings, CaptureRulesetConfig config,
                            Applied done) {
    asio::post(worker_->context(),
               [self = shared_from_this(), settings = std::move(settings), config, done = std::move(done)]() mutable {
                   const NETransparentProxyNetworkSettings none;
                   auto rules = compileCaptureRules(settings ? *settings : none);
                   logCaptureRules(rules, log());
                   auto error = self->load(rules, config);
                   if (!error) self->learning_.publish(rules.hostClasses);
                   done(std::move(error), std::move(settings));
               });
}

void CaptureSettings::remove(std::function<void()> done) {
    asio::post(worker_->context(), [self = shared_from_this(), done = std::move(done)] {
        if (auto error = self->removeCapture()) KV_ERROR(log(), "tunnel: " + error->text());
        done();
    });
}

void CaptureSettings::learn(ResolvedAddresses resolved, std::function<void()> done) {
    learning_.learn(std::move(resolved), std::move(done), [self = shared_from_this()] {
        asio::post(self->worker_->context(), [self] {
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
    worker_.reset();
    if (active_) {
        if (auto error = removeCapture()) KV_ERROR(log(), "tunnel: " + error->text());
    }
}

std::optional<kv::Error> CaptureSettings::load(const CaptureRuleSet& rules, const CaptureRulesetConfig& config) {
    if (!active_) return captureError(CaptureErrorCode::notRunning, "The tunnel is not running");
    if (!nft_) {
        std::lock_guard lock(memoryMutex_);
        memoryRules_ = rules;
        return std::nullopt;
    }
    return nft_->load(rules, config, learning_.elementsFor(rules.hostClasses));
}

std::optional<kv::Error> CaptureSettings::removeCapture() {
    active_ = false;
    learning_.clear();
    {
        std::lock_guard lock(memoryMutex_);
        memoryRules_.reset();
    }
    return nft_ ? nft_->remove() : std::nullopt;
}

/// While anything is learned, expired names leave the table and the kernel's sets every
/// `expiryInterval`.
void CaptureSettings::scheduleExpiry() {
    if (expiryScheduled_ || !active_) return;
    expiryScheduled_ = true;
    auto timer = std::make_shared<asio::steady_timer>(worker_->context(), learning_.expiryInterval());
    timer->async_wait([weakSelf = weak_from_this(), timer](std::error_code ec) {
        auto self = weakSelf.lock();
        if (!self || ec) return;
        self->expiryScheduled_ = false;
        if (self->active_ && self->learning_.expire(self->nft_.get())) self->scheduleExpiry();
    });
}

}  // namespace kv::netext::detail

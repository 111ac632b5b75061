/*
 * Loads each received profile at once and applies its proxy settings to the tunnel later, one job
 * at a time on the executor. loadAndSubmit() does the loading on the caller's thread; a job that
 * finds the queue idle spawns drain(), which works until no job is left. The queue must be owned
 * by a shared_ptr, because the spawned work keeps it alive through shared_from_this().
 */
#include "extension/service/ProfileApplyQueue.hpp"

#include "extension/core/ExtensionLog.hpp"
#include "platform/async/Spawn.hpp"

#include <exception>
#include <string>

namespace kv::ext {

ProfileApplyQueue::ProfileApplyQueue(asio::any_io_executor executor, std::shared_ptr<ProxyProfileSlot> profiles,
                                     std::shared_ptr<TunnelProviderSlot> tpProvider, std::shared_ptr<KeptTunnel> kept)
    : executor_(std::move(executor)),
      profiles_(std::move(profiles)),
      tpProvider_(std::move(tpProvider)),
      kept_(std::move(kept)) {}

bool ProfileApplyQueue::loadAndSubmit(const ByteBuffer& profile, ProviderCommunication::BoolReply& reply) {
    // Held from the load to the enqueue. Otherwise A could load before B but queue behind it,
    // leaving B as the current engine and A's rules applied last.
    std::lock_guard order(loadMutex_);
    auto engine =
        profiles_->loadProxyProfileData(std::span<const std::uint8_t>(profile)) ? profiles_->proxyProfile() : nullptr;
    // What the next start runs with; kept on disk only once the tunnel runs with it.
    if (kept_)
        kept_->loaded(engine ? std::optional<std::string>(std::in_place, profile.begin(), profile.end())
                             : std::nullopt);
    if (!engine) return false;
    bool start;
    {
        std::lock_guard lock(mutex_);
        // The reply is moved only after a successful load, so on false the caller can still
        // answer.
        jobs_.push_back(Job{std::move(engine), std::move(reply), kept_ ? profile : ByteBuffer()});
        start = !running_;
        running_ = true;
    }
    if (start) kv::async::spawn(executor_, [self = shared_from_this()] { return self->drain(); }, "profile apply queue", extensionLog());
    return true;
}

asio::awaitable<void> ProfileApplyQueue::drain() {
    for (;;) {
        Job job;
        {
            std::lock_guard lock(mutex_);
            // The empty check and the clearing of running_ share one lock: a concurrent submit
            // either leaves its job to this loop or sees false and spawns a new one.
            if (jobs_.empty()) {
                running_ = false;
                co_return;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        bool applied = false;
        // An exception counts as a failed apply, so the reply still goes out and later jobs still
        // run.
        try {
            applied = co_await apply(*job.engine);
        } catch (const std::exception& e) {
            KV_EXT_LOG(error, fnReceiveProfile, std::string("setTunnelNetworkSettings failed: ") + e.what());
        }
        if (applied && kept_) kept_->applied(std::span<const std::uint8_t>(job.profile));
        job.reply(applied);
    }
}

asio::awaitable<bool> ProfileApplyQueue::apply(const ProxyProfileProvider& engine) {
    KV_EXT_LOG(info, fnReceiveProfile, "ready to setTunnelNetworkSettings");
    auto provider = tpProvider_->load();
    if (!provider) {
        KV_EXT_LOG(info, fnReceiveProfile, "provider not be ready");
        co_return false;
    }
    auto applying = provider->setTunnelNetworkSettings(engine.makeProxySettings());
    auto error = co_await std::move(applying);
    if (error) {
        KV_EXT_LOG(error, fnReceiveProfile, "setTunnelNetworkSettings failed: " + error->text());
        co_return false;
    }
    KV_EXT_LOG(info, fnReceiveProfile, "finished to setTunnelNetworkSettings");
    co_return true;
}

}  // namespace kv::ext

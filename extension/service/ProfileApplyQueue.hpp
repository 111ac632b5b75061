#pragma once
// Received profiles, applied one at a time in the order they arrived, so that the capture
// rules of an older profile are never applied after those of a newer one. One queue serves
// every application connection.

#include "extension/core/KeptProfile.hpp"
#include "extension/core/ProxyProfileSlot.hpp"
#include "extension/service/TunnelProvider.hpp"
#include "public/AppExtensionProtocols.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace kv::ext {

/// The function a profile arrives through, as its log lines name it.
inline constexpr auto fnReceiveProfile = "receiveProfile(_:_:)";

class ProfileApplyQueue final : public std::enable_shared_from_this<ProfileApplyQueue> {
public:
    /// Applies on `executor`; loads into `profiles` and applies through the provider in
    /// `tpProvider`; `kept` (when given) hears of each load and of each apply that succeeded.
    ProfileApplyQueue(asio::any_io_executor executor, std::shared_ptr<ProxyProfileSlot> profiles,
                      std::shared_ptr<TunnelProviderSlot> tpProvider, std::shared_ptr<KeptTunnel> kept = nullptr);

    /// Loads the bytes as the current rule engine and queues its apply, whose result goes to
    /// `reply`; false, with `reply` untouched, when the bytes do not read.
    /// Arrival order is the order of these calls.
    bool loadAndSubmit(const ByteBuffer& profile, ProviderCommunication::BoolReply& reply);

private:
    struct Job {
        std::shared_ptr<const ProxyProfileProvider> engine;
        ProviderCommunication::BoolReply reply;
        ByteBuffer profile;  // kept once applied
    };

    asio::awaitable<void> drain();
    asio::awaitable<bool> apply(const ProxyProfileProvider& engine);

    asio::any_io_executor executor_;
    std::shared_ptr<ProxyProfileSlot> profiles_;
    std::shared_ptr<TunnelProviderSlot> tpProvider_;
    std::shared_ptr<KeptTunnel> kept_;
    std::mutex loadMutex_;  // load and enqueue as one step
    std::mutex mutex_;
    std::deque<Job> jobs_;
    bool running_ = false;
};

}  // namespace kv::ext

#pragma once
// What the tunnel's life publishes to other threads, under one mutex: its status, the provider
// that runs and the settings last applied. Written on the provider strand; read on any thread.

#include <memory>
#include <mutex>
#include <optional>

#include "platform/netext/NETransparentProxyProvider.hpp"
#include "platform/netext/NetworkSettings.hpp"
#include "platform/netext/TunnelStatus.hpp"

namespace kv::netext {

class TunnelState {
public:
    TunnelStatus status() const {
        std::lock_guard lock(mutex_);
        return status_;
    }
    std::shared_ptr<NETransparentProxyProvider> provider() const {
        std::lock_guard lock(mutex_);
        return provider_;
    }
    /// The provider that takes new flows: none while the tunnel stops.
    std::shared_ptr<NETransparentProxyProvider> offeredTo() const {
        std::lock_guard lock(mutex_);
        return status_ == TunnelStatus::stopping ? nullptr : provider_;
    }
    std::optional<NETransparentProxyNetworkSettings> settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    /// `status` with the provider that runs; stopped: the settings go.
    void set(TunnelStatus status, std::shared_ptr<NETransparentProxyProvider> provider) {
        std::lock_guard lock(mutex_);
        status_ = status;
        provider_ = std::move(provider);
        if (status == TunnelStatus::stopped) settings_.reset();
    }
    void dropProvider() {
        std::lock_guard lock(mutex_);
        provider_.reset();
    }
    void applied(std::optional<NETransparentProxyNetworkSettings> settings) {
        std::lock_guard lock(mutex_);
        settings_ = std::move(settings);
    }

private:
    mutable std::mutex mutex_;
    TunnelStatus status_ = TunnelStatus::stopped;
    std::shared_ptr<NETransparentProxyProvider> provider_;
    std::optional<NETransparentProxyNetworkSettings> settings_;
};

}  // namespace kv::netext

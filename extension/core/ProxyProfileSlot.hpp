#pragma once
// The extension's current rule engine (`proxyProfile`): none until a profile was loaded and
// after a failed load; every load replaces it whole. Readers keep the engine they took for
// one whole decision, so a replacement never disturbs a decision under way.

#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

namespace kv::ext {

class ProxyProfileSlot {
public:
    /// The current engine, or none.
    std::shared_ptr<const ProxyProfileProvider> proxyProfile() const {
        std::lock_guard lock(mutex_);
        return current_;
    }

    /// Builds a new engine from the bytes and makes it current; on a read error the slot is
    /// emptied. Returns whether an engine is now current. Never throws.
    bool loadProxyProfileData(std::string_view data);
    bool loadProxyProfileData(std::span<const std::uint8_t> data);

private:
    // A mutex, not std::atomic<std::shared_ptr>: libstdc++ 12 releases that type's internal
    // lock with relaxed order after a load, so a load's read of the pointer is not ordered
    // before the next store's write.
    mutable std::mutex mutex_;
    std::shared_ptr<const ProxyProfileProvider> current_;
};

}  // namespace kv::ext

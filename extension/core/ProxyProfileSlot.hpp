#pragma once
// The extension's current rule engine (`proxyProfile`): none until a profile was loaded and
// after a failed load; every load replaces it whole. Readers keep the engine they took for
// one whole decision, so a replacement never disturbs a decision under way.

#include "platform/async/SharedSlot.hpp"
#include "platform/base/ClockTime.hpp"
#include "public/ProxyProfile/ProxyProfileProvider.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kv::ext {

class ProxyProfileSlot {
public:
    /// `clock` times the engines' match caches; it outlives the slot and its engines.
    explicit ProxyProfileSlot(const kv::Clock& clock) : clock_(clock) {}

    /// The current engine, or none.
    std::shared_ptr<const ProxyProfileProvider> proxyProfile() const { return current_.load(); }

    /// Builds a new engine from the bytes and makes it current; on a read error the slot is
    /// emptied. Returns whether an engine is now current. Never throws.
    bool loadProxyProfileData(std::string_view data);
    bool loadProxyProfileData(std::span<const std::uint8_t> data);

private:
    const kv::Clock& clock_;
    SharedSlot<const ProxyProfileProvider> current_;
};

}  // namespace kv::ext

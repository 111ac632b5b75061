/*
 * Turns profile bytes into an immutable engine and publishes the outcome in the slot, logging it
 * and returning whether it succeeded.
 */
#include "extension/core/ProxyProfileSlot.hpp"

#include "extension/core/ExtensionLog.hpp"

#include <exception>
#include <string>
#include <utility>

namespace kv::ext {

namespace {
constexpr auto fnLoad = "loadProxyProfileData(data:)";
}

bool ProxyProfileSlot::loadProxyProfileData(std::string_view data) {
    std::shared_ptr<const ProxyProfileProvider> engine;
    std::string error;
    try {
        engine = std::make_shared<const ProxyProfileProvider>(data, clock_);
    } catch (const std::exception& e) {
        error = e.what();
    }
    // Read before the move below, which empties `engine`.
    const bool loaded = engine != nullptr;
    // After an exception `engine` is still null, so this store also drops the engine of an earlier
    // load.
    current_.store(std::move(engine));
    if (loaded) {
        KV_EXT_LOG(info, fnLoad, "proxyProfile initialized");
        return true;
    }
    KV_EXT_LOG(error, fnLoad, "Error initializing ProxyProfileProvider: " + error);
    return false;
}

bool ProxyProfileSlot::loadProxyProfileData(std::span<const std::uint8_t> data) {
    return loadProxyProfileData(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

}  // namespace kv::ext

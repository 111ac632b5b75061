/*
 * Finds the logger by name and sets its debug threshold once, on the first call.
 */
#include "extension/core/ExtensionLog.hpp"

namespace kv::ext {

kv::log::Logger& extensionLog() {
    static kv::log::Logger& logger = [&]() -> kv::log::Logger& {
        auto& l = kv::log::Logger::named("extension");
        l.setLevel(kv::log::Level::debug);
        return l;
    }();
    return logger;
}

}  // namespace kv::ext

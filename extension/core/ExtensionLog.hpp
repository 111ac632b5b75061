#pragma once
// The extension's logger and its one log macro.

#include "platform/log/Log.hpp"

namespace kv::ext {

/// The extension's one logger, "extension", threshold debug. The runtime gives it the
/// destination that sends every record to the application (XPCLogDestination).
kv::log::Logger& extensionLog();

}  // namespace kv::ext

/// One line of the extension's log: `level` is a kv::log::Level name (debug, info, ...),
/// `function` the function as the line names it; the message is built only when enabled.
#define KV_EXT_LOG(level, function, ...) \
    KV_LOG_FN(::kv::ext::extensionLog(), ::kv::log::Level::level, function, __VA_ARGS__)

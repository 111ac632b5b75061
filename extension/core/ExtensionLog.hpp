#pragma once

#include "platform/log/Log.hpp"

namespace kv::ext {

/// The extension's one logger, "extension", threshold debug. Its only destination sends
/// every record to the application (XPCLogDestination).
kv::log::Logger& extensionLog();

/// Hands on the records still queued for the application, then stops forwarding.
void shutdownLogForwarding();

}  // namespace kv::ext

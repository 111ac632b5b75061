#pragma once

#include "platform/log/Log.hpp"

namespace kv::ext {

/// The extension's one logger, "extension", threshold debug.
kv::log::Logger& extensionLog();

}  // namespace kv::ext

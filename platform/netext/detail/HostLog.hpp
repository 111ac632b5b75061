#pragma once
// The logger the provider host's parts write to: the extension's own.

#include "platform/log/Log.hpp"

namespace kv::netext::detail {

inline kv::log::Logger& log() { return kv::log::Logger::named("extension"); }

}  // namespace kv::netext::detail

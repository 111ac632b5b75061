#pragma once
// The application's own logger ("app", written to "app.log" once logging is set up).

#include "platform/log/Log.hpp"

namespace kv::app {

inline kv::log::Logger& appLog() { return kv::log::Logger::named("app"); }

}  // namespace kv::app

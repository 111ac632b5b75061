#pragma once
// The application's loggers: its own ("app", written to "app.log" once logging is set
// up) and one "ext" logger per extension connection for the records it relays.

#include "platform/log/Log.hpp"

#include <filesystem>
#include <memory>

namespace kv::app {

inline kv::log::Logger& appLog() { return kv::log::Logger::named("app"); }

/// Folder of the log files: $XDG_STATE_HOME/Kestrelvane when that is an absolute path,
/// else $HOME/.local/state/Kestrelvane (the account's home folder without HOME). The one
/// place that reads these variables; the application root asks once and passes it on.
std::filesystem::path logsDirectory();

/// A new "ext" logger at the application logger's present level, with one rotating
/// file destination on "ext.log" in `directory`. Loggers made for the same file share
/// its destination, so that only one writer rotates it.
std::shared_ptr<kv::log::Logger> makeExtensionLogger(const std::filesystem::path& directory);

}  // namespace kv::app

#pragma once
// The application's loggers and log files: its own logger "app" (file "app.log"), one
// "ext" logger per extension connection for the records it relays ("ext.log"), and the
// rotating file destinations they write through, all in one log folder.

#include "platform/log/Log.hpp"

#include <filesystem>
#include <memory>
#include <string_view>

namespace kv::app {

inline kv::log::Logger& appLog() { return kv::log::Logger::named("app"); }

/// Folder of the log files: $XDG_STATE_HOME/Kestrelvane when that is an absolute path,
/// else $HOME/.local/state/Kestrelvane (the account's home folder without HOME). The one
/// place that reads these variables; the application root asks once and passes it on.
std::filesystem::path logsDirectory();
/// logsDirectory(), created (0700) with its missing parents; a failure is ignored.
std::filesystem::path logDirectoryURL();

/// The line written when a log file that has content is opened again.
inline constexpr std::string_view kLogAppendMarker =
    "\n----------------------------------------------------------------\n";

/// The options of every log file: append, the marker above, 1 GiB or 7 days, 3 files
/// kept, created 0600.
kv::log::FileDestination::Options logFileOptions();

/// A rotating destination for "<name>.log" in logDirectoryURL(): append, the marker
/// above, 1 GiB or 7 days, 3 files kept, created 0600. Destinations for the same file
/// are one object while any of them lives, so that only one writer rotates it.
std::shared_ptr<kv::log::FileDestination> makeFileDestination(std::string_view name);

/// Gives appLog() its one file destination ("app.log") and `level`.
void configureAppLog(kv::log::Level level);

/// A new "ext" logger at the application logger's present level, with one rotating
/// file destination on "ext.log" in `directory`. Loggers made for the same file share
/// its destination, so that only one writer rotates it.
std::shared_ptr<kv::log::Logger> makeExtensionLogger(const std::filesystem::path& directory);
/// makeExtensionLogger(logDirectoryURL()).
std::shared_ptr<kv::log::Logger> makeExtensionLogger();

}  // namespace kv::app

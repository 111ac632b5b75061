#pragma once
// The extension's system-log channel (syslog), used only to trace log forwarding.

#include "platform/base/ClockTime.hpp"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kv::ext {

enum class SystemLogLevel { debug, info, error };

/// `extensionSystemLog`: subsystem "com.quorvalis.kestrelvane.ext", category "extension".
/// The runtime makes the process's one instance.
class SystemLog {
public:
    /// `clock` paces the looks for a listening daemon; it outlives the log.
    explicit SystemLog(const kv::Clock& clock);
    ~SystemLog();
    SystemLog(const SystemLog&) = delete;
    SystemLog& operator=(const SystemLog&) = delete;

    /// One line: "[<subsystem>:<category>] <message>".
    void write(SystemLogLevel level, std::string_view message);
    void debug(std::string_view message) { write(SystemLogLevel::debug, message); }
    void info(std::string_view message) { write(SystemLogLevel::info, message); }
    void error(std::string_view message) { write(SystemLogLevel::error, message); }
    /// Whether lines are written at all: callers skip building them otherwise.
    bool enabled() { return reachable(); }

private:
    /// Whether a system log daemon listens; looked at again every 10 s. Without one, every
    /// syslog() call would open, try and close a socket.
    bool reachable();

    const kv::Clock& clock_;
    std::atomic<bool> reachable_{false};
    std::atomic<std::int64_t> nextCheck_{0};  // the clock's monotonic time, nanoseconds
};

}  // namespace kv::ext

#pragma once
// The extension's system-log channel (syslog), used only to trace log forwarding.

#include <atomic>
#include <cstdint>
#include <string_view>

namespace kv::ext {

enum class SystemLogLevel { debug, info, error };

/// `extensionSystemLog`: subsystem "com.quorvalis.kestrelvane.ext", category "extension".
/// The runtime makes the process's one instance.
class SystemLog {
public:
    SystemLog();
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

    std::atomic<bool> reachable_{false};
    std::atomic<std::int64_t> nextCheck_{0};  // steady clock, nanoseconds
};

}  // namespace kv::ext

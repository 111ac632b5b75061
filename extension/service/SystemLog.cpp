/*
 * Writes prefixed lines to syslog, each passing first through reachable(), which remembers whether
 * the log socket could be written to and so spares most calls the look at the file system.
 */
#include "extension/service/SystemLog.hpp"

#include "platform/base/Clock.hpp"

#include "public/Identifiers.hpp"

#include <paths.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>

#include <string>

namespace kv::ext {

namespace {
constexpr std::string_view kCategory = "extension";
}

SystemLog::SystemLog(const kv::Clock& clock) : clock_(clock) {
    // LOG_NDELAY: the socket is opened now, not inside a later log call.
    ::openlog("kestrelvane-ext", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SystemLog::~SystemLog() { ::closelog(); }

bool SystemLog::reachable() {
    using std::chrono::nanoseconds;
    const std::int64_t now = std::chrono::duration_cast<nanoseconds>(clock_.now().time_since_epoch()).count();
    std::int64_t due = nextCheck_.load(std::memory_order_relaxed);
    // Of several threads that find the check due, the exchange lets one through to probe; the
    // others return the remembered answer, which may be the older one.
    if (now >= due && nextCheck_.compare_exchange_strong(due, now + nanoseconds(std::chrono::seconds(10)).count()))
        reachable_.store(::access(_PATH_LOG, W_OK) == 0, std::memory_order_relaxed);
    return reachable_.load(std::memory_order_relaxed);
}

void SystemLog::write(SystemLogLevel level, std::string_view message) {
    if (!reachable()) return;
    int priority = level == SystemLogLevel::debug  ? LOG_DEBUG
                   : level == SystemLogLevel::info ? LOG_INFO
                                                   : LOG_ERR;
    // The message is a view and need not end in a null, so syslog gets this built string.
    std::string text;
    text.reserve(message.size() + 48);
    text.append("[").append(kSystemLogSubsystem).append(":").append(kCategory).append("] ").append(message);
    ::syslog(priority, "%s", text.c_str());
}

}  // namespace kv::ext

/*
 * Sends lines to syslog under the daemon facility. The connection is opened when the shared
 * instance is first asked for, and each write maps its level to a priority and prefixes subsystem
 * and category.
 */
#include "extension/SystemLog.hpp"

#include "public/Identifiers.hpp"

#include <syslog.h>

#include <string>

namespace kv::ext {

namespace {
constexpr std::string_view kCategory = "extension";
}

SystemLog::SystemLog() {
    // LOG_NDELAY: the socket is opened now, not inside a later log call.
    ::openlog("kestrelvane-ext", LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

SystemLog& SystemLog::extensionSystemLog() {
    // Never deleted, so it stays usable during static destruction.
    static auto* log = new SystemLog();
    return *log;
}

void SystemLog::write(SystemLogLevel level, std::string_view message) {
    // Anything but debug and info goes out as an error.
    int priority = level == SystemLogLevel::debug  ? LOG_DEBUG
                   : level == SystemLogLevel::info ? LOG_INFO
                                                   : LOG_ERR;
    std::string text;
    text.reserve(message.size() + 48);
    text.append("[").append(kSystemLogSubsystem).append(":").append(kCategory).append("] ").append(message);
    ::syslog(priority, "%s", text.c_str());
}

}  // namespace kv::ext

/*
 * Records lifecycle events in a bounded in-memory list and passes each kept one to the application
 * log, an optional log file, the notification center and Qt observers. The typed log methods build
 * a LifecycleEvent with its details, type and severity, and all end in logEvent(LifecycleEvent),
 * the one place where filtering, trimming and distribution happen. The queries, the statistics and
 * the export read only the list in memory, so they know nothing of events that were filtered out,
 * trimmed or cleaned up. Times come from the injected clock, so the stamps and the time windows of
 * the statistics agree.
 */
#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/NotificationCenter.hpp"
#include "platform/base/Clock.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <fstream>
#include <stdexcept>

namespace kv::app {

namespace {

/// Keeps one event one line: a line break from a peer's text cannot start a forged line.
std::string singleLine(std::string_view text) {
    // Each break becomes two visible characters, a backslash and a letter, so the reader still
    // sees where the text was broken. Other characters pass unchanged.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out.push_back(c);
    }
    return out;
}

// Strings come out without JSON quotes and null as "nil". Integers, arrays and objects fall
// through to a compact dump, where the replace handler substitutes invalid UTF-8 instead of
// letting dump throw.
std::string plainText(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
    if (value.is_number_float()) return shortestDoubleText(value.get<double>());
    if (value.is_null()) return "nil";
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

/// RFC 4180: a field with a quote, CR or LF is quoted, its quotes doubled.
std::string csvField(std::string text) {
    // A comma alone does not cause quoting, which is why the export replaces the commas in
    // messages and error texts before they get here. For example, a"b comes out as "a""b", while
    // a;b stays as it is.
    if (text.find_first_of("\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string commasToSemicolons(std::string text) {
    std::replace(text.begin(), text.end(), ',', ';');
    return text;
}

/// A date's default text form: "yyyy-MM-dd HH:mm:ss +0000" in universal time.
std::string universalDateText(kv::Date date) {
    // floor rounds towards the earlier second, also for times before 1970, where a plain cast
    // would round up towards zero.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("{:%Y-%m-%d %H:%M:%S} +0000", tm);
}

// A negative limit means no results. Cast directly, -1 would become the largest size_t and lift
// the limit altogether.
std::size_t clampLimit(std::int64_t limit) { return limit < 0 ? 0 : static_cast<std::size_t>(limit); }

kv::ByteBuffer bytesOf(std::string_view text) { return kv::ByteBuffer(text.begin(), text.end()); }

std::string kernelVersion() {
    utsname names{};
    if (::uname(&names) != 0) return "0.0.0";
    // "6.1.0-18-amd64" -> 6.1.0: the leading numeric parts, missing ones as 0.
    int parts[3] = {0, 0, 0};
    // Reads up to three numbers separated by dots and stops at the first other character.
    // "5.15-generic" gives 5.15.0: the '-' ends the loop and the third part keeps its 0. The casts
    // to unsigned char matter because isdigit is undefined for negative char values.
    const char* p = names.release;
    for (int i = 0; i < 3 && std::isdigit(static_cast<unsigned char>(*p)); ++i) {
        while (std::isdigit(static_cast<unsigned char>(*p))) parts[i] = parts[i] * 10 + (*p++ - '0');
        if (*p != '.') break;
        ++p;
    }
    return fmt::format("{}.{}.{}", parts[0], parts[1], parts[2]);
}

// The resident size of this process in MiB, or nothing when /proc cannot be read or the page size
// is unknown. The second number in statm counts pages, not bytes: 25600 pages of 4096 bytes give
// 100.0.
std::optional<double> residentMebibytes() {
    std::ifstream statm("/proc/self/statm");
    long long size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) return std::nullopt;
    return static_cast<double>(resident) * static_cast<double>(page) / 1024.0 / 1024.0;
}

// CLOCK_BOOTTIME goes on counting while the system is suspended, unlike CLOCK_MONOTONIC, so the
// value includes time asleep. It is the uptime of the machine, not of this process.
double secondsSinceBoot() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

// An error without a description falls back to its text() form.
DescribedError::DescribedError(const kv::Error& error)
    : typeName("kv::Error"), localizedDescription(error.description.empty() ? error.text() : error.description) {}

DescribedError::DescribedError(const LifecycleError& error)
    : typeName("LifecycleError"), localizedDescription(error.errorDescription()) {}

// The short tag that opens a line in the application log; the log file writes the raw value of the
// source instead.
std::string_view sourceTag(EventSource source) {
    switch (source) {
        case EventSource::app: return "APP";
        case EventSource::networkExtensionSource: return "EXT";
        case EventSource::system: return "SYS";
        case EventSource::xpcClient: return "XPC-C";
        case EventSource::xpcService: return "XPC-S";
        case EventSource::lifecycleManager: return "LCM";
        case EventSource::extensionInstaller: return "INST";
        case EventSource::networkExtension: return "NET";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that checks enum switches can point out a newly added source.
    return "APP";
}

kv::log::Level logLevel(EventSeverity severity) {
    using L = kv::log::Level;
    switch (severity) {
        case EventSeverity::debug: return L::debug;
        case EventSeverity::info: return L::info;
        case EventSeverity::notice: return L::notice;
        case EventSeverity::warning: return L::warning;
        case EventSeverity::error: return L::error;
        case EventSeverity::critical: return L::severe;
    }
    return L::info;
}

// The full form, for the log file: optional parts are left out entirely when absent, and the
// details follow as key=value pairs in one bracket. Line breaks inside the values are still raw
// here; logToFileLogger escapes them for the finished line.
std::string formatEventForLog(const LifecycleEvent& e) {
    std::string text = "ID: " + e.id.uuidString();
    text += " | 来源: " + std::string(kv::rawValue(e.source));
    text += " | 类型: " + std::string(kv::rawValue(e.type));
    text += " | 严重程度: " + std::string(kv::rawValue(e.severity));
    text += " | 消息: " + e.message;
    if (e.duration) text += fmt::format(" | 耗时: {:.3f}秒", *e.duration);
    if (e.error) text += " | 错误: " + *e.error;
    if (e.details && !e.details->empty()) {
        text += " | 详细信息: [";
        bool first = true;
        for (const auto& [key, value] : *e.details) {
            if (!first) text += ", ";
            first = false;
            text += key + "=" + value;
        }
        text += "]";
    }
    return text;
}

// The short form, for the application log. It leaves out the id, the error and the details, so
// those have to be looked up in the log file or in the list.
std::string formatEventForMainLog(const LifecycleEvent& e) {
    std::string text = fmt::format("[{}] [{}] {}", sourceTag(e.source), kv::rawValue(e.type), e.message);
    if (e.duration) text += fmt::format(" (耗时: {:.3f}s)", *e.duration);
    return text;
}

// Taken anew on each call, since uptime and memory change. The memory entry is missing when it
// could not be measured, rather than shown as zero.
EventDetails systemInfoSnapshot() {
    EventDetails info{
        {"系统版本", kernelVersion()},
        {"进程ID", std::to_string(::getpid())},
        {"运行时间", fmt::format("{:.1f}秒", secondsSinceBoot())},
    };
    if (auto memory = residentMebibytes()) info.emplace("内存使用", fmt::format("{:.1f} MB", *memory));
    return info;
}

// ---- construction

LifecycleEventLogger::LifecycleEventLogger(std::filesystem::path logDirectory, kv::log::Logger& appLog,
                                           NotificationCenter* notifications, const kv::Clock& clock, QObject* parent)
    : QObject(parent),
      logFileURL_(logDirectory / "lifecycle.log"),
      appLog_(appLog),
      notifications_(notifications),
      clock_(clock) {
    // Rotates and marks each reopening like the application's other log files.
    auto options = logFileOptions();
    // The prefix has to be set before the destination is built from these options.
    options.linePrefix = "[LIFECYCLE] ";
    fileDestination_ = std::make_shared<kv::log::FileDestination>(logFileURL_, options);
    fileLogger_.addDestination(fileDestination_);
    // Needs fileDestination_ to exist, because it sets the level there too, and has to come before
    // the first event so that this event already meets the intended level.
    setVerboseLoggingEnabled(false);
    // This first event takes the normal path through the filter, the list and the logs. Nobody can
    // be connected to this object's own signals yet, so only the list, the logs and the
    // notification center can show it.
    logEvent(LifecycleEvent(now(), EventType::appStarted, EventSource::lifecycleManager,
                            "生命周期事件日志记录器初始化完成", std::nullopt, EventSeverity::info));
    KV_INFO(appLog_, "LifecycleEventLogger 初始化完成，日志文件: " + logFileURL_.string());
}

LifecycleEventLogger::~LifecycleEventLogger() = default;

// The logger and its destination each have a level of their own, and both are moved together so
// that neither holds back what the other lets through. The application log and the list in memory
// are not affected.
void LifecycleEventLogger::setVerboseLoggingEnabled(bool enabled) {
    isVerboseLoggingEnabled_ = enabled;
    const auto level = enabled ? kv::log::Level::verbose : kv::log::Level::info;
    fileLogger_.setLevel(level);
    fileDestination_->setLevel(level);
}

// ---- recording

void LifecycleEventLogger::logEvent(LifecycleEvent event) {
    // While the end of the link is expected, its loss and return are no cause for a warning. Only
    // warnings are lowered: a connectionLost event with severity error, as logXPCConnectionEvent
    // makes for a failed link, keeps it. This runs before the filter, so the filter judges the
    // lowered severity.
    if (linkEndExpected_ && event.severity == EventSeverity::warning &&
        (event.type == EventType::connectionLost || event.type == EventType::connectionEstablished))
        event.severity = EventSeverity::info;
    // A rejected event goes nowhere: not into the list, not into either log and not to observers.
    if (!eventFilter_.matches(event)) return;
    // Every change of the list is enclosed by eventsWillChange and eventsChanged, so an observer
    // can read the state before and after it. A full list therefore sends two pairs for one event,
    // one for the addition and one for the trim.
    emit eventsWillChange();
    events_.push_back(std::move(event));
    emit eventsChanged();
    // Drops the oldest events from the front until exactly maxEventsInMemory remain. In the usual
    // case that is one event, but a list that is further over the limit is cut back in one step.
    if (events_.size() > static_cast<std::size_t>(maxEventsInMemory)) {
        emit eventsWillChange();
        events_.erase(events_.begin(), events_.end() - maxEventsInMemory);
        emit eventsChanged();
    }
    // A copy: an observer may log another event and move the list.
    const LifecycleEvent kept = events_.back();
    // Both logs are written before anyone is notified, so whatever an observer logs in response
    // appears after this event in them.
    logToMainLogger(kept);
    if (isFileLoggingEnabled_) logToFileLogger(kept);
    if (notifications_) emit notifications_->LifecycleEventLogged(this, kept);
    emit eventLogged(kept);
}

kv::Date LifecycleEventLogger::now() const { return clock_.wallNow(); }

// The severity picks the log level, and the whole formatted line is escaped at once, so no part of
// the event can break it.
void LifecycleEventLogger::logToMainLogger(const LifecycleEvent& event) {
    KV_LOG_FN(appLog_, logLevel(event.severity), "logToMainLogger(_:)", singleLine(formatEventForMainLog(event)));
}

void LifecycleEventLogger::logToFileLogger(const LifecycleEvent& event) {
    KV_LOG_FN(fileLogger_, logLevel(event.severity), "logToFileLogger(_:)", singleLine(formatEventForLog(event)));
}

void LifecycleEventLogger::logEvent(EventType type, EventSource source, std::string message,
                                    std::optional<EventDetails> details, std::optional<EventSeverity> severity,
                                    std::optional<double> duration, std::optional<DescribedError> error) {
    // Only the description of the error is kept in the event; its type name is dropped here.
    // logException records the type as well.
    std::optional<std::string> errorText;
    if (error) errorText = error->localizedDescription;
    // Without a severity from the caller, the default of the event type applies.
    logEvent(LifecycleEvent(now(), type, source, std::move(message), std::move(details),
                            severity.value_or(defaultSeverity(type)), duration, std::move(errorText)));
}

void LifecycleEventLogger::logExtensionStart(const std::optional<ExtensionInfo>& info, std::optional<double> duration,
                                             bool success) {
    // Details are filled in order, and a later insert_or_assign wins over an equal key. The
    // measured duration and the result therefore take precedence over anything the extension's own
    // summary says under the same name.
    EventDetails details;
    if (info)
        for (auto& [key, value] : info->summaryDetails(now())) details.insert_or_assign(key, value);
    if (duration) details.insert_or_assign("启动耗时", fmt::format("{:.3f}秒", *duration));
    details.insert_or_assign("启动结果", success ? "成功" : "失败");
    // A failed start is recorded as extensionCrashed with severity error, so it counts among the
    // errors in the statistics. The duration goes both into the details as text and into the event
    // as a number.
    logEvent(LifecycleEvent(now(), success ? EventType::extensionStarted : EventType::extensionCrashed,
                            EventSource::networkExtensionSource, success ? "网络扩展启动成功" : "网络扩展启动失败",
                            std::move(details), success ? EventSeverity::info : EventSeverity::error, duration));
}

void LifecycleEventLogger::logExtensionExit(const std::string& reason, std::optional<std::int32_t> processId,
                                            std::optional<std::int32_t> exitCode, bool isGraceful) {
    // The process id and the exit code appear only when known, so a missing entry means unknown
    // and not zero.
    EventDetails details{{"退出原因", reason}, {"退出类型", isGraceful ? "优雅退出" : "异常退出"}};
    if (processId) details.insert_or_assign("进程ID", std::to_string(*processId));
    if (exitCode) details.insert_or_assign("退出码", std::to_string(*exitCode));
    // isGraceful decides type and severity together: a graceful exit is extensionStopped at info,
    // any other is extensionCrashed at error.
    logEvent(LifecycleEvent(now(), isGraceful ? EventType::extensionStopped : EventType::extensionCrashed,
                            EventSource::networkExtensionSource, "网络扩展退出: " + reason, std::move(details),
                            isGraceful ? EventSeverity::info : EventSeverity::error));
}

void LifecycleEventLogger::logXPCConnectionEvent(const XPCConnectionState& state,
                                                 const std::optional<XPCConnectionState>& previousState,
                                                 const std::optional<ConnectionHealth>& health,
                                                 std::int64_t attemptCount) {
    using K = XPCConnectionState::Kind;
    // The previous state and the health are optional, and an attempt count of zero or less is left
    // out. The health entries come last and replace equal keys.
    EventDetails details{{"当前状态", state.logText()}};
    if (previousState) details.insert_or_assign("之前状态", previousState->logText());
    if (attemptCount > 0) details.insert_or_assign("连接尝试次数", std::to_string(attemptCount));
    if (health)
        for (auto& [key, value] : health->statusDetails()) details.insert_or_assign(key, value);
    // Defaults for a kind that no case below handles; every case sets all three values itself.
    EventType type = EventType::connectionLost;
    EventSeverity severity = EventSeverity::warning;
    std::string message;
    switch (state.kind) {
        case K::connecting:
            type = EventType::reconnectionAttempt, severity = EventSeverity::info, message = "XPC 连接尝试中";
            break;
        case K::connected:
            type = EventType::connectionEstablished, severity = EventSeverity::info, message = "XPC 连接已建立";
            break;
        case K::disconnected:
            type = EventType::connectionLost, severity = EventSeverity::warning, message = "XPC 连接已断开";
            break;
        case K::failed: {
            // A failed state may carry no error; the description is then empty and the event
            // cannot be a time-out.
            const std::string description = state.error ? DescribedError(*state.error).localizedDescription : "";
            // A time-out only where one was measured (the heartbeats'); any other failure of
            // a link that was up is its loss, of one that was not an error.
            const bool timedOut = state.error && state.error->domain == "XPCConnectionError" && state.error->code == -4;
            const bool wasUp = previousState && previousState->kind == K::connected;
            // The time-out test comes first. Connected, then failed with code -4 in that domain,
            // gives connectionTimeout; connected, then failed with another error gives
            // connectionLost; connecting, then failed with another error gives errorOccurred. The
            // severity is error in all three.
            type = timedOut ? EventType::connectionTimeout
                   : wasUp  ? EventType::connectionLost
                            : EventType::errorOccurred;
            severity = EventSeverity::error;
            message = "XPC 连接失败: " + description;
            details.insert_or_assign("错误详情", description);
            break;
        }
    }
    logEvent(LifecycleEvent(now(), type, EventSource::xpcClient, std::move(message), std::move(details), severity));
}

void LifecycleEventLogger::logException(const DescribedError& error, const std::string& context,
                                        const std::optional<std::string>& stackTrace,
                                        const std::optional<std::map<std::string, nlohmann::json>>& systemState) {
    EventDetails details{
        {"异常上下文", context}, {"异常类型", error.typeName}, {"异常描述", error.localizedDescription}};
    if (stackTrace) details.insert_or_assign("堆栈跟踪", *stackTrace);
    // The prefix keeps the caller's keys apart from the fixed ones: "cpu" is stored as "系统状态_cpu".
    if (systemState)
        for (const auto& [key, value] : *systemState) details.insert_or_assign("系统状态_" + key, plainText(value));
    // The system snapshot is taken when the exception is logged, so memory and uptime describe
    // that moment and not the time of the throw.
    for (auto& [key, value] : systemInfoSnapshot()) details.insert_or_assign(key, value);
    logEvent(LifecycleEvent(now(), EventType::errorOccurred, EventSource::app,
                            "发生异常: " + error.localizedDescription, std::move(details), EventSeverity::error,
                            std::nullopt, error.localizedDescription));
}

void LifecycleEventLogger::logRecoveryAttempt(const std::string& strategy, std::int64_t attempt, bool success,
                                              std::optional<double> duration) {
    EventDetails details{
        {"恢复策略", strategy}, {"尝试次数", std::to_string(attempt)}, {"恢复结果", success ? "成功" : "失败"}};
    if (duration) details.insert_or_assign("恢复耗时", fmt::format("{:.3f}秒", *duration));
    // The outcome of an attempt: recoverySuccess at info, or recoveryFailed at warning rather than
    // error.
    logEvent(LifecycleEvent(now(), success ? EventType::recoverySuccess : EventType::recoveryFailed,
                            EventSource::lifecycleManager, success ? "恢复成功" : "恢复失败", std::move(details),
                            success ? EventSeverity::info : EventSeverity::warning, duration));
}

// Marks the beginning of an attempt under the type recoveryAttempt. Its strategy and attempt
// number use the same detail keys as logRecoveryAttempt, so the two entries can be matched.
void LifecycleEventLogger::logRecoveryStart(const std::string& strategy, std::int64_t attempt) {
    EventDetails details{{"恢复策略", strategy}, {"尝试次数", std::to_string(attempt)}};
    logEvent(LifecycleEvent(now(), EventType::recoveryAttempt, EventSource::lifecycleManager, "恢复尝试",
                            std::move(details), EventSeverity::info));
}

void LifecycleEventLogger::logSystemEvent(EventType type, std::string message, std::optional<EventDetails> details) {
    logEvent(LifecycleEvent(now(), type, EventSource::system, std::move(message), std::move(details),
                            defaultSeverity(type)));
}

void LifecycleEventLogger::logSystemWakeEvent(const SystemWakeEvent& wake) {
    // The details use fixed English keys, unlike most other events here, while the message stays
    // in the language of the log.
    EventDetails details{
        {"event_id", wake.id.uuidString()},
        {"wake_time", universalDateText(wake.wakeTime)},
        {"recovery_result", std::string(kv::rawValue(wake.recoveryResult))},
        {"recovery_attempts", std::to_string(wake.recoveryAttempts)},
    };
    // Optional values are added only when present. The sleep estimate is rounded to whole seconds,
    // the recovery duration keeps milliseconds.
    if (wake.estimatedSleepDuration)
        details.insert_or_assign("estimated_sleep_duration", fmt::format("{:.0f}秒", *wake.estimatedSleepDuration));
    if (wake.recoveryDuration)
        details.insert_or_assign("recovery_duration", fmt::format("{:.3f}秒", *wake.recoveryDuration));
    if (!wake.strategiesUsed.empty())
        details.insert_or_assign("strategies_used", fmt::format("{}", fmt::join(wake.strategiesUsed, ", ")));
    if (wake.failureReason) details.insert_or_assign("failure_reason", *wake.failureReason);
    std::string message;
    EventSeverity severity = EventSeverity::info;
    // Only a failed recovery is an error and a time-out a warning; pending, success and a
    // cancellation by the user stay at info.
    switch (wake.recoveryResult) {
        case WakeupRecoveryResult::pending: message = "系统唤醒，正在尝试恢复连接"; break;
        case WakeupRecoveryResult::success: message = "系统唤醒恢复成功"; break;
        case WakeupRecoveryResult::failed: message = "系统唤醒恢复失败", severity = EventSeverity::error; break;
        case WakeupRecoveryResult::timeout: message = "系统唤醒恢复超时", severity = EventSeverity::warning; break;
        case WakeupRecoveryResult::userCancelled: message = "用户取消唤醒恢复"; break;
    }
    logEvent(LifecycleEvent(now(), EventType::systemWake, EventSource::lifecycleManager, std::move(message),
                            std::move(details), severity, wake.recoveryDuration));
}

void LifecycleEventLogger::recordWakeupRecoveryAttempt(const kv::UUID& id, std::string_view strategy,
                                                       std::string_view result, double duration,
                                                       std::optional<EventDetails> context) {
    // The type is recoveryAttempt whatever the outcome, so the result must be read from the
    // details, the message or the severity.
    EventDetails details{{"attempt_id", id.uuidString()},
                         {"strategy", std::string(strategy)},
                         {"result", std::string(result)},
                         {"duration", fmt::format("{:.3f}秒", duration)}};
    // The caller's context is merged last and replaces the entries above when a key is equal, for
    // example "duration".
    if (context)
        for (auto& [key, value] : *context) details.insert_or_assign(key, value);
    // The prefix leaves its parenthesis open, and the strategy and ")" close it below: strategy
    // "reconnect" with result "timeout" reads "恢复尝试超时 (reconnect)" at warning. A result that
    // matches none of the branches keeps this success wording and info.
    std::string_view prefix = "恢复尝试成功 (";
    EventSeverity severity = EventSeverity::info;
    if (result == "partialSuccess") {
        prefix = "恢复部分成功 (";
    } else if (result == "failed") {
        prefix = "恢复尝试失败 (", severity = EventSeverity::warning;
    } else if (result == "timeout") {
        prefix = "恢复尝试超时 (", severity = EventSeverity::warning;
    } else if (result == "userCancelled") {
        prefix = "用户取消恢复 (";
    }
    logEvent(LifecycleEvent(now(), EventType::recoveryAttempt, EventSource::lifecycleManager,
                            std::string(prefix) + std::string(strategy) + ")", std::move(details), severity, duration));
}

void LifecycleEventLogger::logToleranceModeChange(bool isActive, std::optional<double> duration,
                                                  std::optional<double> adjustedTimeout,
                                                  std::optional<std::int64_t> adjustedMaxFailures) {
    // The adjusted limits are listed only when the caller passes them, and seconds are rounded to
    // whole numbers: 180.4 reads "180秒".
    EventDetails details{{"tolerance_mode_active", isActive ? "true" : "false"}};
    if (duration) details.insert_or_assign("duration", fmt::format("{:.0f}秒", *duration));
    if (adjustedTimeout) details.insert_or_assign("adjusted_timeout", fmt::format("{:.0f}秒", *adjustedTimeout));
    if (adjustedMaxFailures) details.insert_or_assign("adjusted_max_failures", std::to_string(*adjustedMaxFailures));
    logEvent(LifecycleEvent(now(), EventType::configurationChanged, EventSource::xpcService,
                            isActive ? "进入唤醒宽容模式" : "退出唤醒宽容模式", std::move(details),
                            EventSeverity::info));
}

// ---- queries

std::vector<LifecycleEvent> LifecycleEventLogger::getEvents(const std::optional<EventFilter>& filter) const {
    // Without a filter, the logger's own recording filter applies. If it was tightened after
    // events were recorded, those it no longer matches stay in the list but are not returned. The
    // result holds copies, oldest first.
    const EventFilter& f = filter ? *filter : eventFilter_;
    std::vector<LifecycleEvent> out;
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out), [&](const auto& e) { return f.matches(e); });
    return out;
}

std::vector<LifecycleEvent> LifecycleEventLogger::getEvents(kv::Date from, kv::Date to) const {
    std::vector<LifecycleEvent> out;
    // Both ends are included, and a range with from after to gives nothing. The recording filter
    // plays no part here.
    std::copy_if(events_.begin(), events_.end(), std::back_inserter(out),
                 [&](const auto& e) { return from <= e.timestamp && e.timestamp <= to; });
    return out;
}

std::vector<LifecycleEvent> LifecycleEventLogger::getRecentEvents(const std::set<EventType>& types,
                                                                  std::int64_t limit) const {
    std::vector<LifecycleEvent> out;
    // Walks from the newest event backwards, so the result is newest first, the reverse of
    // getEvents. The walk stops as soon as the limit is reached; an empty set of types matches
    // nothing.
    const std::size_t wanted = clampLimit(limit);
    for (auto it = events_.rbegin(); it != events_.rend() && out.size() < wanted; ++it)
        if (types.contains(it->type)) out.push_back(*it);
    return out;
}

std::vector<LifecycleEvent> LifecycleEventLogger::getWarningAndErrorEvents(std::int64_t limit) const {
    std::vector<LifecycleEvent> out;
    const std::size_t wanted = clampLimit(limit);
    for (auto it = events_.rbegin(); it != events_.rend() && out.size() < wanted; ++it)
        if (it->severity >= EventSeverity::warning) out.push_back(*it);
    return out;
}

EventStatistics LifecycleEventLogger::getStatistics() const {
    // The clock is read once, so both windows end at the same moment.
    const kv::Date n = now();
    const kv::Date hour = n - std::chrono::seconds(3600);
    // The past 24 hours, not the calendar day. An event two hours old counts in todayEvents but
    // not in recentEvents; one of ten minutes ago counts in both.
    const kv::Date day = n - std::chrono::seconds(86400);
    EventStatistics s;
    s.totalEvents = static_cast<std::int64_t>(events_.size());
    for (const auto& e : events_) {
        if (e.timestamp >= hour) ++s.recentEvents;
        if (e.timestamp >= day) ++s.todayEvents;
        // Errors and warnings are counted separately, so an event adds to at most one of the two.
        if (e.severity == EventSeverity::error || e.severity == EventSeverity::critical) ++s.errorCount;
        if (e.severity == EventSeverity::warning) ++s.warningCount;
        const EventCategory c = category(e.type);
        if (c == EventCategory::connection) ++s.connectionEvents;
        if (c == EventCategory::extensionType) ++s.extensionEvents;
    }
    return s;
}

// Removes events from memory only; what is already in the log files stays. An event dated exactly
// olderThan is kept. The signals are sent even when nothing turns out to be old enough.
void LifecycleEventLogger::cleanupOldEvents(kv::Date olderThan) {
    const std::size_t before = events_.size();
    emit eventsWillChange();
    std::erase_if(events_, [&](const auto& e) { return e.timestamp < olderThan; });
    emit eventsChanged();
    const std::size_t removed = before - events_.size();
    // Written straight to the application log instead of through logEvent, so a cleanup does not
    // add a new event to the list it has just shortened.
    if (removed >= 1)
        KV_LOG_FN(appLog_, kv::log::Level::info, "cleanupOldEvents(olderThan:)",
                  fmt::format("清理了 {} 个旧的生命周期事件", removed));
}

std::optional<kv::ByteBuffer> LifecycleEventLogger::exportEvents(const std::optional<EventFilter>& filter,
                                                                 LogExportFormat format) const {
    // A snapshot of copies in recording order. With no matching events, JSON gives "[]", CSV its
    // header line alone and text an empty buffer, so an empty export differs from the failed one,
    // which is nullopt.
    const std::vector<LifecycleEvent> selected = getEvents(filter);
    switch (format) {
        case LogExportFormat::json: {
            nlohmann::json array = nlohmann::json::array();
            for (const auto& e : selected) array.push_back(e.dictionaryRepresentation());
            try {
                // Indented by two spaces. Invalid UTF-8 in a message is replaced instead of
                // failing the whole export; other JSON errors end in nullopt.
                return bytesOf(array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
            } catch (const nlohmann::json::exception&) {
                return std::nullopt;
            }
        }
        case LogExportFormat::csv: {
            std::string text = "时间戳,事件类型,来源,严重程度,消息,持续时间,错误信息\n";
            for (const auto& e : selected) {
                // The order must match the header line above. An absent duration or error becomes
                // an empty field, so every row keeps the same number of columns.
                const std::string fields[] = {
                    kv::log::formatDate(e.timestamp),
                    std::string(kv::rawValue(e.type)),
                    std::string(kv::rawValue(e.source)),
                    std::string(kv::rawValue(e.severity)),
                    commasToSemicolons(e.message),
                    e.duration ? fmt::format("{:.3f}", *e.duration) : std::string(),
                    e.error ? commasToSemicolons(*e.error) : std::string(),
                };
                for (std::size_t i = 0; i < std::size(fields); ++i) {
                    if (i > 0) text += ',';
                    text += csvField(fields[i]);
                }
                text += '\n';
            }
            return bytesOf(text);
        }
        case LogExportFormat::text: {
            std::string text;
            for (std::size_t i = 0; i < selected.size(); ++i) {
                // One blank line separates events, with none before the first or after the last.
                if (i > 0) text += "\n\n";
                text += selected[i].formattedText();
            }
            return bytesOf(text);
        }
    }
    return std::nullopt;
}

}  // namespace kv::app

#include "moc_LifecycleEventLogger.cpp"

#pragma once
// The journal of lifecycle events: the newest 1000 in memory for the log viewer, one line per
// kept event in "lifecycle.log" and in the application log, and the "LifecycleEventLogged"
// notification; queries, statistics, clean-up and exports over the kept events.
// Used on the GUI thread only.

#include "app/Models/XPCConnectionState.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/Lifecycle/EventFilter.hpp"
#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleEvent.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/async/Error.hpp"
#include "platform/log/Log.hpp"

#include <QObject>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace kv::app {

class NotificationCenter;

/// An error as the journal records it: the name of its type and its localized description.
struct DescribedError {
    std::string typeName;
    std::string localizedDescription;

    DescribedError(std::string typeName, std::string localizedDescription)
        : typeName(std::move(typeName)), localizedDescription(std::move(localizedDescription)) {}
    DescribedError(const kv::Error& error);       // NOLINT(google-explicit-constructor)
    DescribedError(const LifecycleError& error);  // NOLINT(google-explicit-constructor)
};

struct EventStatistics {
    std::int64_t totalEvents = 0;
    std::int64_t recentEvents = 0;  // the last hour
    std::int64_t todayEvents = 0;   // the last 24 hours
    std::int64_t errorCount = 0;    // error and critical
    std::int64_t warningCount = 0;
    std::int64_t connectionEvents = 0;
    std::int64_t extensionEvents = 0;
    bool operator==(const EventStatistics&) const = default;
};

enum class LogExportFormat { json, csv, text };

class LifecycleEventLogger final : public QObject {
    Q_OBJECT
public:
    static constexpr std::int64_t maxEventsInMemory = 1000;

    /// The journal's file is "lifecycle.log" in `logDirectory`; `appLog` receives the application-log
    /// line of every kept event; `notifications` (may be null) posts "LifecycleEventLogged".
    /// Logs its own start event. `clock` (the program's, which outlives the logger) dates the events.
    LifecycleEventLogger(std::filesystem::path logDirectory, kv::log::Logger& appLog, NotificationCenter* notifications,
                         const kv::Clock& clock, QObject* parent = nullptr);
    ~LifecycleEventLogger() override;

    // The accessor below takes QObject's name; its event filter stays reachable.
    using QObject::eventFilter;
    const std::vector<LifecycleEvent>& events() const { return events_; }
    const std::filesystem::path& logFileURL() const { return logFileURL_; }
    const EventFilter& eventFilter() const { return eventFilter_; }
    void setEventFilter(EventFilter filter) { eventFilter_ = std::move(filter); }
    bool isVerboseLoggingEnabled() const { return isVerboseLoggingEnabled_; }
    /// Verbose: debug events reach "lifecycle.log" too; otherwise from info up.
    void setVerboseLoggingEnabled(bool enabled);
    bool isFileLoggingEnabled() const { return isFileLoggingEnabled_; }
    void setFileLoggingEnabled(bool enabled) { isFileLoggingEnabled_ = enabled; }
    /// Set when the application quits: the link then ends on purpose, and its loss (and the
    /// health change with it) is recorded at info, not as a warning.
    void setLinkEndExpected(bool expected) { linkEndExpected_ = expected; }

    // ---- recording

    /// Keeps the event unless the journal's filter rejects it, writes its two log lines and
    /// announces it.
    void logEvent(LifecycleEvent event);
    void logEvent(EventType type, EventSource source, std::string message,
                  std::optional<EventDetails> details = std::nullopt,
                  std::optional<EventSeverity> severity = std::nullopt, std::optional<double> duration = std::nullopt,
                  std::optional<DescribedError> error = std::nullopt);
    void logExtensionStart(const std::optional<ExtensionInfo>& extensionInfo, std::optional<double> duration,
                           bool success);
    void logExtensionExit(const std::string& reason, std::optional<std::int32_t> processId,
                          std::optional<std::int32_t> exitCode, bool isGraceful);
    void logXPCConnectionEvent(const XPCConnectionState& state, const std::optional<XPCConnectionState>& previousState,
                               const std::optional<ConnectionHealth>& health, std::int64_t attemptCount);
    /// `systemState` values are written in their plain text form ("系统状态_<key>").
    void logException(const DescribedError& error, const std::string& context,
                      const std::optional<std::string>& stackTrace,
                      const std::optional<std::map<std::string, nlohmann::json>>& systemState);
    /// How a recovery ended: "恢复成功" or "恢复失败".
    void logRecoveryAttempt(const std::string& strategy, std::int64_t attempt, bool success,
                            std::optional<double> duration);
    /// A recovery begins ("恢复尝试"); its end follows with logRecoveryAttempt().
    void logRecoveryStart(const std::string& strategy, std::int64_t attempt);
    void logSystemEvent(EventType type, std::string message, std::optional<EventDetails> details);
    void logSystemWakeEvent(const SystemWakeEvent& wakeEvent);
    /// Any attempt record with `id`, `strategy` and `result` (enumerations with raw values),
    /// `duration` (seconds or a std::chrono duration) and an optional text-to-text `context`.
    template <class Attempt>
    void logWakeupRecoveryAttempt(const Attempt& attempt) {
        std::optional<EventDetails> context;
        if (attempt.context) context = EventDetails(attempt.context->begin(), attempt.context->end());
        recordWakeupRecoveryAttempt(attempt.id, kv::rawValue(attempt.strategy), kv::rawValue(attempt.result),
                                    secondsOf(attempt.duration), std::move(context));
    }
    void logToleranceModeChange(bool isActive, std::optional<double> duration, std::optional<double> adjustedTimeout,
                                std::optional<std::int64_t> adjustedMaxFailures);

    // ---- queries, statistics, clean-up, export (over the kept events, oldest first)

    /// With no filter the journal's own.
    std::vector<LifecycleEvent> getEvents(const std::optional<EventFilter>& filter = std::nullopt) const;
    /// Both ends included.
    std::vector<LifecycleEvent> getEvents(kv::Date from, kv::Date to) const;
    /// Newest first; a negative limit reads as 0.
    std::vector<LifecycleEvent> getRecentEvents(const std::set<EventType>& types, std::int64_t limit) const;
    /// Warning, error and critical events, newest first; a negative limit reads as 0.
    std::vector<LifecycleEvent> getWarningAndErrorEvents(std::int64_t limit) const;
    EventStatistics getStatistics() const;
    void cleanupOldEvents(kv::Date olderThan);
    /// None only when the JSON serializer fails.
    std::optional<kv::ByteBuffer> exportEvents(const std::optional<EventFilter>& filter, LogExportFormat format) const;

signals:
    /// Before each change of events() (an append and, at the cap, the removal are two changes).
    void eventsWillChange();
    void eventsChanged();
    /// After a kept event's lines are written.
    void eventLogged(const kv::app::LifecycleEvent& event);

private:
    template <class D>
    static double secondsOf(const D& duration) {
        if constexpr (std::is_arithmetic_v<D>)
            return static_cast<double>(duration);
        else
            return std::chrono::duration<double>(duration).count();
    }
    void recordWakeupRecoveryAttempt(const kv::UUID& id, std::string_view strategy, std::string_view result,
                                     double duration, std::optional<EventDetails> context);
    void logToMainLogger(const LifecycleEvent& event);
    void logToFileLogger(const LifecycleEvent& event);
    kv::Date now() const;

    std::vector<LifecycleEvent> events_;
    std::filesystem::path logFileURL_;
    kv::log::Logger& appLog_;
    kv::log::Logger fileLogger_{"lifecycle", kv::log::Level::info};
    std::shared_ptr<kv::log::FileDestination> fileDestination_;
    EventFilter eventFilter_;
    bool isVerboseLoggingEnabled_ = false;
    bool isFileLoggingEnabled_ = true;
    bool linkEndExpected_ = false;
    NotificationCenter* notifications_;
    const kv::Clock& clock_;
};

/// The "lifecycle.log" text of an event: "ID: … | 来源: … | 类型: … | 严重程度: … | 消息: …" and the
/// optional duration, error and details parts.
std::string formatEventForLog(const LifecycleEvent& event);
/// The application-log text: "[<source tag>] [<type>] <message>" and "(耗时: …s)" with a duration.
std::string formatEventForMainLog(const LifecycleEvent& event);
/// "APP", "EXT", "SYS", "XPC-C", "XPC-S", "LCM", "INST", "NET".
std::string_view sourceTag(EventSource source);
kv::log::Level logLevel(EventSeverity severity);
/// "系统版本", "内存使用" (when readable), "进程ID", "运行时间".
EventDetails systemInfoSnapshot();

}  // namespace kv::app

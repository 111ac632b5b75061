#pragma once
// One entry of the lifecycle journal with its classifications and export forms, and the record
// of one wake-up and the recovery that followed it.

#include "public/MessageCoding.hpp"

#include <QMetaType>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

enum class EventType {
    extensionStarted,
    extensionStopped,
    extensionCrashed,
    extensionRestarted,
    connectionEstablished,
    connectionLost,
    connectionTimeout,
    reconnectionAttempt,
    reconnectionSuccess,
    reconnectionFailed,
    appStarted,
    appTerminating,
    appSuspended,
    appResumed,
    systemSleep,
    systemWake,
    systemShutdown,
    systemRestart,
    permissionGranted,
    permissionDenied,
    configurationChanged,
    profileLoaded,
    errorOccurred,
    warningIssued,
    recoveryAttempt,
    recoverySuccess,
    recoveryFailed,
};
enum class EventSource {
    app,
    networkExtensionSource,
    system,
    xpcClient,
    xpcService,
    lifecycleManager,
    extensionInstaller,
    networkExtension,
};
/// Ordered by declaration (debug lowest).
enum class EventSeverity { debug, info, notice, warning, error, critical };
enum class EventCategory { extensionType, connection, application, system, configuration, error };

EventCategory category(EventType type);
/// The severity a journal operation gives a type when it gets none.
EventSeverity defaultSeverity(EventType type);

using EventDetails = std::map<std::string, std::string>;

struct LifecycleEvent {
    kv::UUID id;
    kv::Date timestamp;
    EventType type = EventType::appStarted;
    EventSource source = EventSource::app;
    std::string message;
    std::optional<EventDetails> details;
    EventSeverity severity = EventSeverity::info;
    std::optional<double> duration;  // seconds
    std::optional<std::string> error;

    /// For decoding; the id is nil.
    LifecycleEvent() = default;
    /// A new event with a fresh random id; its creator passes the current time.
    LifecycleEvent(kv::Date timestamp, EventType type, EventSource source, std::string message,
                   std::optional<EventDetails> details, EventSeverity severity,
                   std::optional<double> duration = std::nullopt, std::optional<std::string> error = std::nullopt);

    bool operator==(const LifecycleEvent&) const = default;

    /// The journal's JSON export form: "id", "timestamp" (seconds since 1970), "type", "source",
    /// "message", "severity", "category", and "duration", "error", "details" when present.
    nlohmann::json dictionaryRepresentation() const;
    /// The plain-text export form: one line per field, details sorted by key, no final line feed.
    std::string formattedText() const;
};

/// The record's own JSON form (keys equal to the field names, absent optionals left out).
void to_json(nlohmann::json& j, const LifecycleEvent& value);
void from_json(const nlohmann::json& j, LifecycleEvent& value);

enum class WakeupRecoveryResult { pending, success, failed, timeout, userCancelled };

struct SystemWakeEvent {
    kv::UUID id;
    kv::Date wakeTime;
    std::optional<double> estimatedSleepDuration;  // seconds
    WakeupRecoveryResult recoveryResult = WakeupRecoveryResult::pending;
    std::optional<double> recoveryDuration;  // seconds
    std::int64_t recoveryAttempts = 0;
    std::vector<std::string> strategiesUsed;
    std::optional<std::string> failureReason;

    SystemWakeEvent() = default;
    /// A new record with a fresh id, pending, no attempts yet.
    SystemWakeEvent(kv::Date wakeTime, std::optional<double> estimatedSleepDuration);

    void complete(WakeupRecoveryResult result, std::optional<double> recoveryDuration, std::int64_t attempts,
                  std::vector<std::string> strategies);
    /// Failed with `reason`; the strategies stay as they are.
    void fail(std::string reason, std::optional<double> recoveryDuration, std::int64_t attempts);

    bool operator==(const SystemWakeEvent&) const = default;
};

void to_json(nlohmann::json& j, const SystemWakeEvent& value);
void from_json(const nlohmann::json& j, SystemWakeEvent& value);

}  // namespace kv::app

namespace kv {

template <>
struct RawValues<app::EventType> {
    static constexpr std::array<std::string_view, 27> names{
        "扩展启动", "扩展停止", "扩展崩溃", "扩展重启",     "连接建立", "连接丢失", "连接超时", "重连尝试", "重连成功",
        "重连失败", "应用启动", "应用退出", "应用暂停",     "应用恢复", "系统睡眠", "系统唤醒", "系统关闭", "系统重启",
        "权限授予", "权限拒绝", "配置变更", "配置文件加载", "发生错误", "发出警告", "恢复尝试", "恢复成功", "恢复失败"};
};
template <>
struct RawValues<app::EventSource> {
    static constexpr std::array<std::string_view, 8> names{"主应用",  "网络扩展",       "系统",       "XPC客户端",
                                                           "XPC服务", "生命周期管理器", "扩展安装器", "网络扩展框架"};
};
template <>
struct RawValues<app::EventSeverity> {
    static constexpr std::array<std::string_view, 6> names{"调试", "信息", "通知", "警告", "错误", "严重"};
};
template <>
struct RawValues<app::EventCategory> {
    static constexpr std::array<std::string_view, 6> names{"扩展", "连接", "应用", "系统", "配置", "错误"};
};
template <>
struct RawValues<app::WakeupRecoveryResult> {
    static constexpr std::array<std::string_view, 5> names{"pending", "success", "failed", "timeout", "userCancelled"};
};

}  // namespace kv

Q_DECLARE_METATYPE(kv::app::LifecycleEvent)

#pragma once
// Retry and recovery policies and the records of their runs. Only the built-in
// policy `immediateRetry` is read (by the lifecycle manager); every record has a JSON
// form with one key per field and enumerations by their raw texts.

#include "app/Models/Lifecycle/ErrorCategory.hpp"
#include "public/MessageCoding.hpp"
#include "platform/base/UUID.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::app {

enum class RecoveryAction {
    reconnect,
    restart,
    reinstall,
    resetConfiguration,
    clearCache,
    checkPermissions,
    waitAndRetry,
    showUserDialog,
    logError,
    notifyUser,
};

struct RecoveryStrategy {
    std::string name;
    std::int64_t maxRetries = 0;
    double retryDelay = 0;  // seconds
    double backoffMultiplier = 1;
    double maxDelay = 0;
    bool shouldShowUserPrompt = false;
    bool enableAutoRecovery = false;
    double recoveryTimeout = 0;
    std::vector<ErrorCategory> applicableErrors;
    std::vector<RecoveryAction> recoveryActions;
    std::int64_t priority = 0;

    /// The categories are taken as a set: each is stored once.
    static RecoveryStrategy make(std::string name, std::int64_t maxRetries, double retryDelay, double backoffMultiplier,
                                 double maxDelay, bool shouldShowUserPrompt, bool enableAutoRecovery,
                                 double recoveryTimeout, std::initializer_list<ErrorCategory> applicableErrors,
                                 std::vector<RecoveryAction> recoveryActions, std::int64_t priority);

    /// The built-in policy "立即重试": 3 retries 1 s apart, no growth.
    static const RecoveryStrategy& immediateRetry();

    /// Every field, lists element by element.
    friend bool operator==(const RecoveryStrategy&, const RecoveryStrategy&) = default;
};

enum class WakeupRecoveryStrategyType { connectionCheck, lightweightRecovery, fullRestart, xpcReconnect };

enum class RecoveryAttemptResult { success, partialSuccess, failed, timeout, userCancelled };

struct WakeupRecoveryAttempt {
    kv::UUID id;
    kv::Date timestamp;
    WakeupRecoveryStrategyType strategy = WakeupRecoveryStrategyType::connectionCheck;
    RecoveryAttemptResult result = RecoveryAttemptResult::success;
    double duration = 0;
    std::optional<std::map<std::string, std::string>> context;
};

enum class ExecutionStatus { pending, running, paused, completed, failed, cancelled, timeout };

enum class ExecutionResult { success, partialSuccess, failure, userCancelled, timeout, maxRetriesExceeded };

struct RecoveryExecution {
    std::string strategyName;
    kv::Date startTime;
    std::int64_t currentAttempt = 0;
    std::optional<kv::Date> nextRetryTime;
    ExecutionStatus status = ExecutionStatus::pending;
    std::vector<RecoveryAction> completedActions;
    std::optional<ExecutionResult> result;
    std::optional<std::string> error;
};

// JSON (kv::json::encode / decode). Reading throws kv::json::DecodeError for a missing
// required key, a value of the wrong kind or an unknown enumeration text.
void to_json(nlohmann::json& j, const RecoveryStrategy& v);
void from_json(const nlohmann::json& j, RecoveryStrategy& v);
void to_json(nlohmann::json& j, const WakeupRecoveryAttempt& v);
void from_json(const nlohmann::json& j, WakeupRecoveryAttempt& v);
void to_json(nlohmann::json& j, const RecoveryExecution& v);
void from_json(const nlohmann::json& j, RecoveryExecution& v);

}  // namespace kv::app

template <>
struct kv::RawValues<kv::app::RecoveryAction> {
    static constexpr std::array<std::string_view, 10> names{"重新连接", "重启扩展", "重新安装", "重置配置",
                                                            "清理缓存", "检查权限", "等待重试", "显示用户对话框",
                                                            "记录错误", "通知用户"};
};
template <>
struct kv::RawValues<kv::app::WakeupRecoveryStrategyType> {
    static constexpr std::array<std::string_view, 4> names{"connection_check", "lightweight", "full_restart",
                                                           "xpc_reconnect"};
};
template <>
struct kv::RawValues<kv::app::RecoveryAttemptResult> {
    static constexpr std::array<std::string_view, 5> names{"success", "partialSuccess", "failed", "timeout",
                                                           "userCancelled"};
};
template <>
struct kv::RawValues<kv::app::ExecutionStatus> {
    static constexpr std::array<std::string_view, 7> names{"等待中", "执行中", "已暂停", "已完成",
                                                           "已失败", "已取消", "已超时"};
};
template <>
struct kv::RawValues<kv::app::ExecutionResult> {
    static constexpr std::array<std::string_view, 6> names{"成功",     "部分成功", "失败",
                                                           "用户取消", "超时",     "超过最大重试次数"};
};

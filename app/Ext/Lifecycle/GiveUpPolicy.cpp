/*
 * Decides when recovery has to end in the "cannot start" dialog, and words the error for it. The
 * give-up test runs in a fixed order: reasons to stay silent come first, then the attempt and
 * failure counts and the retry time, and the last error only at the end. Nothing is stored here,
 * so the verdict follows from the check and the retry history passed in.
 */
#include "app/Ext/Lifecycle/GiveUpPolicy.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "platform/activation/ActivationError.hpp"

#include <QString>

#include <array>
#include <string_view>

namespace kv::app {

bool isCriticalSystemError(const kv::Error& error) {
    return error.domain == kv::activation::kErrorDomain && (error.code == 1 || error.code == 2);
}

bool isSleepRelatedSystemError(const kv::Error& error) {
    // Matched as substrings of the lowered description, so "Wakeup" and "resumed" count too,
    // whatever the error's domain.
    static constexpr std::array<std::string_view, 7> words{"sleep", "wake", "suspend", "resume",
                                                           "睡眠",  "唤醒", "挂起"};
    const std::string lowered = QString::fromStdString(error.description).toLower().toStdString();
    for (auto word : words)
        if (lowered.find(word) != std::string::npos) return true;
    return error.domain == "XPCConnectionError" && (error.code == -2 || error.code == -3);
}

std::string describeUnrecoverableError(const kv::Error& error) {
    // Code 4 gets a text of its own here although isCriticalSystemError does not count it.
    if (error.domain == kv::activation::kErrorDomain) {
        switch (error.code) {
            case 1: return "用户取消了系统扩展授权";
            case 2: return "系统不允许安装此扩展";
            case 4: return "扩展已存在但无法激活";
            default: break;
        }
    }
    return error.description;
}

bool isInPostSleepBufferPeriod(const RetryHistory& history) {
    if (history.sleepPeriods().empty()) return false;
    const double effective = history.totalRetryDuration();
    if (effective < 30.0) {
        KV_DEBUG(appLog(), "检测到睡眠后缓冲期: 有效重试时间 " + shortestDoubleText(effective) + "s < 30s");
        return true;
    }
    return false;
}

bool shouldShowUnrecoverableDialog(const UnrecoverableCheck& check, const RetryHistory& history) {
    if (check.isShowingUnrecoverableDialog) return false;
    if (check.isManualRestart) {
        KV_INFO(appLog(), "🚨 手动重启场景，跳过无法恢复对话框显示");
        return false;
    }
    if (check.inWakeupRecovery) {
        KV_INFO(appLog(), "🚨 当前在唤醒恢复期，跳过无法恢复对话框显示");
        return false;
    }
    // Has to stand before the limits: with a sleep recorded, 12 attempts within 25 s of effective
    // time show nothing, while without one the same 12 reach the limit of 10.
    if (isInPostSleepBufferPeriod(history)) {
        KV_INFO(appLog(), "🚨 当前在睡眠后缓冲期，跳过无法恢复对话框显示");
        return false;
    }
    if (history.totalAttempts() >= 10) {
        KV_ERROR(appLog(), "达到最大总尝试次数: " + std::to_string(history.totalAttempts()));
        return true;
    }
    if (check.consecutiveFailures >= 5) {
        KV_ERROR(appLog(), "达到最大连续失败次数: " + std::to_string(check.consecutiveFailures));
        return true;
    }
    // Exactly 300 s still passes, whereas the two counts above trip on reaching their limit.
    if (const double effective = history.totalRetryDuration(); effective > 300.0) {
        KV_ERROR(appLog(), "有效重试时间超限: " + shortestDoubleText(effective) + "秒 (排除睡眠时间)");
        return true;
    }
    const auto& last = history.lastError();
    if (!last) return false;
    // Below the limits only a critical error decides, so code 2 brings the dialog even at the
    // first failure, unless its description speaks of sleep.
    if (isCriticalSystemError(*last)) {
        if (isSleepRelatedSystemError(*last)) {
            KV_INFO(appLog(), "跳过睡眠相关的系统错误: " + std::to_string(last->code));
            return false;
        }
        KV_ERROR(appLog(), "遇到关键系统错误: " + std::to_string(last->code));
        return true;
    }
    return false;
}

}  // namespace kv::app

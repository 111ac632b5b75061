#include "app/Models/Lifecycle/RestartPolicy.hpp"

#include "app/Models/AppLog.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "platform/activation/ActivationError.hpp"

#include <QString>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace kv::app {

AutoRestartConfiguration makeConfiguration(const RestartSettings& settings, std::int64_t consecutiveFailures) {
    AutoRestartConfiguration c;
    c.autoRestartEnabled = settings.autoRestartEnabled;
    c.crashDetectionEnabled = settings.crashDetectionEnabled;
    c.autoRestartOnWakeEnabled = settings.autoRestartOnWakeEnabled;
    c.consecutiveFailures = consecutiveFailures;
    c.baseRetryDelay = settings.baseRetryDelay;
    c.backoffMultiplier = settings.backoffMultiplier;
    c.maxBackoffDelay = settings.maxBackoffDelay;
    return c;
}

double backoffDelay(const RestartSettings& settings, std::int64_t consecutiveFailures, double jitter) {
    const double exponential =
        settings.baseRetryDelay * std::pow(settings.backoffMultiplier, static_cast<double>(consecutiveFailures - 1));
    const double jittered = exponential * jitter;
    const double result = std::min(jittered, settings.maxBackoffDelay);
    KV_DEBUG(appLog(), "计算退避延迟: 基础=" + shortestDoubleText(settings.baseRetryDelay) +
                           "s, 指数=" + shortestDoubleText(exponential) + "s, 抖动=" + shortestDoubleText(jittered) +
                           "s, 最终=" + shortestDoubleText(result) + "s");
    return result;
}

double drawJitter(std::mt19937_64& generator) {
    // A 53-bit fraction in [0, 1], scaled to the closed range.
    const double fraction = static_cast<double>(generator() >> 11) / static_cast<double>((std::uint64_t{1} << 53) - 1);
    return 0.8 + 0.4 * fraction;
}

bool isCriticalSystemError(const kv::Error& error) {
    return error.domain == kv::activation::kErrorDomain && (error.code == 1 || error.code == 2);
}

bool isSleepRelatedSystemError(const kv::Error& error) {
    static constexpr std::array<std::string_view, 7> words{"sleep", "wake", "suspend", "resume",
                                                           "睡眠",  "唤醒", "挂起"};
    const std::string lowered = QString::fromStdString(error.description).toLower().toStdString();
    for (auto word : words)
        if (lowered.find(word) != std::string::npos) return true;
    return error.domain == "XPCConnectionError" && (error.code == -2 || error.code == -3);
}

std::string describeUnrecoverableError(const kv::Error& error) {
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
    if (const double effective = history.totalRetryDuration(); effective > 300.0) {
        KV_ERROR(appLog(), "有效重试时间超限: " + shortestDoubleText(effective) + "秒 (排除睡眠时间)");
        return true;
    }
    const auto& last = history.lastError();
    if (!last) return false;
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

/*
 * Builds the lifecycle log texts, most of them paired with a level, and writes nothing to the log
 * itself. Most builders hand a fixed prefix and the caller's text to make, which joins them. The
 * crash and notification texts go through manualRestartFlagText instead, because a flag has to
 * follow the reason. No function keeps state, so calls may come in any order.
 */
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"

#include "platform/log/Log.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kv::app::lifecycle_texts {

namespace {
using L = kv::log::Level;
// Both views are copied into a new string, so they need to live only for the call. An empty tail
// leaves just the prefix.
LogText make(L level, std::string_view prefix, std::string_view tail) {
    std::string text(prefix);
    text += tail;
    return {level, std::move(text)};
}
}  // namespace

LogText startExtensionFailed(std::string_view e) { return make(L::error, "启动扩展时发生错误: ", e); }
LogText connectExistingExtensionFailed(std::string_view e) { return make(L::warning, "无法连接到现有扩展: ", e); }
LogText quickRestartFailed(std::string_view e) { return make(L::error, "快速重启失败: ", e); }
LogText autoRestartFailed(std::string_view e) { return make(L::error, "扩展自动重启失败: ", e); }
LogText reconnectionAttemptFailed(std::string_view e) { return make(L::error, "重连尝试失败: ", e); }
LogText crashHandlerStarted(std::string_view reason, bool manual) {
    // Bypasses make, which could only append one tail. Reason "X" with manual true ends in "X,
    // 手动重启标记: true".
    return {L::error, manualRestartFlagText("[CRASH-HANDLER] 处理扩展崩溃: ", reason, manual)};
}
LogText notifyUserCalled(std::string_view reason, bool manual) {
    return {L::warning, manualRestartFlagText("[NOTIFY-USER] 被调用，原因: ", reason, manual)};
}
std::string manualRestartAdvice(std::string_view reason) {
    // The view becomes a string first, since + can't join a string_view to a literal.
    return std::string(reason) +
           "。\n请点击“立即重启”重新启动扩展；若仍然失败，请退出 Kestrelvane 后重新打开（会重新安装并启动扩展），"
           "并用 Debug & Diagnostics 中的“导出日志”保存日志以便排查。";
}
LogText systemLogCheckFailed(std::string_view e) { return make(L::debug, "检查系统日志失败: ", e); }
LogText verboseLoggingChanged(bool enabled) { return make(L::info, "详细日志记录已", enabled ? "启用" : "禁用"); }
LogText wakeListenerFired(std::string_view date) {
    return make(L::info, "🔥 WAKE-LISTENER: 系统唤醒监听器触发，启动恢复会话 - ", date);
}
LogText wakeRecoveryFailed(std::string_view e) { return make(L::error, "❌ [LifecycleManager] 恢复流程失败: ", e); }
LogText forcedRetryRecoveryFailed(std::string_view e) { return make(L::error, "❌ 强制重试恢复失败: ", e); }
LogText wakeRecoveryCancelled(std::string_view reason) {
    return make(L::info, "🛑 取消唤醒恢复会话: ", reason);
}
LogText unrecoverableDialogShown(std::string_view e) { return make(L::error, "显示无法恢复扩展对话框，最终错误: ", e); }
LogText wakeRecoveryFailedDialogShown() { return {L::error, "显示唤醒恢复失败对话框"}; }
LogText stopOnTerminationFailed(std::string_view e) { return make(L::error, "终止时停止扩展失败: ", e); }
LogText systemSleepRecorded(std::string_view date) { return make(L::info, "记录系统睡眠开始: ", date); }

std::vector<std::string> callStackLines(const std::vector<std::string>& symbols) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < std::min<std::size_t>(8, symbols.size()); ++i)
        lines.push_back("  " + std::to_string(i) + ": " + symbols[i]);
    return lines;
}

std::string manualRestartFlagText(std::string_view prefix, std::string_view reason, bool manual) {
    // The reason is an argument and never part of the format string, so braces in it come out
    // unchanged.
    return fmt::format("{}{}, 手动重启标记: {}", prefix, reason, manual ? "true" : "false");
}

std::string describeLatencyChange(std::optional<double> previous, std::optional<double> current) {
    // The three early returns must stay ahead of the arithmetic: past them both values are present
    // and may be dereferenced.
    if (!previous && !current) return "无延迟数据";
    if (!previous) return fmt::format("新延迟: {:.2f}ms", *current * 1000);
    if (!current) return fmt::format("之前延迟: {:.2f}ms", *previous * 1000);
    const double before = *previous * 1000;
    const double after = *current * 1000;
    const double difference = (*current - *previous) * 1000;
    // Only a rise needs a sign added, as a fall brings its own minus. Going from 0.05 to 0.0425
    // gives "50.00ms → 42.50ms (-7.50ms)". The difference is taken before rounding, so 10.004 ms
    // to 10.006 ms shows 10.00, 10.01 and +0.00.
    const std::string change = difference > 0 ? fmt::format("+{:.2f}", difference) : fmt::format("{:.2f}", difference);
    return fmt::format("{:.2f}ms → {:.2f}ms ({}ms)", before, after, change);
}

}  // namespace kv::app::lifecycle_texts

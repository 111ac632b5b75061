// The dialogs: the give-up dialog, the manual-restart notice, the failed wake recovery, and
// what their answers do (quit, relaunch, forced retry, log export).

#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleAlerts.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

void LifecycleManager::showUnrecoverableExtensionDialog(const kv::Error& finalError) {
    if (isShowingUnrecoverableDialog_) return;
    isShowingUnrecoverableDialog_ = true;
    const auto shown = lifecycle_texts::unrecoverableDialogShown(finalError.description);
    KV_LOG(log_, shown.level, shown.text);
    logJournal(EventType::errorOccurred, EventSource::app, "扩展无法恢复，显示退出对话框",
               EventDetails{{"finalError", finalError.description},
                            {"totalAttempts", std::to_string(retryHistory_.totalAttempts())},
                            {"consecutiveFailures", std::to_string(consecutiveFailures_)},
                            {"retryDuration", shortestDoubleText(retryHistory_.totalRetryDuration()) + "秒"}},
               EventSeverity::critical);
    const int response = services_.alerts.runModal(lifecycle_alerts::unrecoverable(finalError));
    standardOutput("🖱️ DIALOG-RESPONSE: 用户点击了按钮，response = " + std::to_string(response) + " - " +
                   dateText(now()));
    switch (response) {
        case kAlertFirstButtonReturn:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择确认退出");
            handleUserConfirmedExit("扩展无法恢复");
            break;
        case kAlertFirstButtonReturn + 1:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择导出诊断日志");
            spawn(
                [this]() -> Async<void> {
                    auto exported = handleExportDiagnosticLogs();
                    co_await exported;
                    handleUserConfirmedExit("导出日志后退出");
                },
                "导出诊断日志");
            break;
        case kAlertFirstButtonReturn + 2:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择强制重试一次");
            handleForceRetry();
            break;
        default:
            standardOutput("🖱️ DIALOG-RESPONSE: 默认选择");
            handleUserConfirmedExit("对话框默认选择");
            break;
    }
}

void LifecycleManager::notifyUserManualRestartRequired(const std::string& reason) {
    const auto called = lifecycle_texts::notifyUserCalled(reason, isManualRestart_);
    KV_LOG(log_, called.level, called.text);
    standardOutput("🚨🚨🚨 NOTIFY-USER-CALLED: 原因=" + reason + ", 手动重启=" + boolText(isManualRestart_) + " - " +
                   dateText(now()));
    KV_WARNING(log_, "[NOTIFY-USER] 非唤醒场景，将显示用户手动重启对话框, 原因: " + reason);
    const std::string lastError =
        connectionHealth_ && connectionHealth_->errorMessage ? *connectionHealth_->errorMessage : "未知错误";
    KV_ERROR(log_, "[NOTIFY-USER] 发送ExtensionManualRestartRequired通知，将显示对话框");
    standardOutput("🚨🚨🚨 NOTIFY-USER: 将显示对话框!!! 原因: " + reason + " - " + dateText(now()));
    standardOutput("📍 CALL-STACK: 对话框调用栈:");
    for (const auto& line : lifecycle_texts::callStackLines(callStackSymbols())) standardOutput(line);
    emit ExtensionManualRestartRequired(QString::fromStdString(reason), consecutiveFailures_,
                                        QString::fromStdString(lastError), true);
    logJournal(EventType::warningIssued, EventSource::app, "需要用户手动重启扩展",
               EventDetails{{"触发原因", reason},
                            {"连续失败次数", std::to_string(consecutiveFailures_)},
                            {"最大允许失败次数", "3"},
                            {"最后错误", lastError},
                            {"自动重启状态", settings_.autoRestartEnabled ? "已启用" : "已禁用"},
                            {"唤醒自动重启状态", settings_.autoRestartOnWakeEnabled ? "已启用" : "已禁用"},
                            {"最后重启时间", lastRestartTime_ ? dateText(*lastRestartTime_) : "无"}},
               EventSeverity::warning);
}

void LifecycleManager::showWakeupRecoveryFailedDialog() {
    if (isShowingUnrecoverableDialog_) return;
    isShowingUnrecoverableDialog_ = true;
    const auto text = lifecycle_texts::wakeRecoveryFailedDialogShown();
    KV_LOG(log_, text.level, text.text);
    const int response = services_.alerts.runModal(lifecycle_alerts::wakeRecoveryFailed());
    switch (response) {
        case kAlertFirstButtonReturn: handleRestartApplication(); break;
        case kAlertFirstButtonReturn + 1:
            spawn(
                [this]() -> Async<void> {
                    auto exported = handleExportDiagnosticLogs();
                    co_await exported;
                    handleUserConfirmedExit("唤醒恢复失败，用户选择退出");
                },
                "导出日志后退出");
            break;
        case kAlertFirstButtonReturn + 2:
            isShowingUnrecoverableDialog_ = false;
            spawn([this]() -> Async<void> { return forceRetryWakeupRecovery(); }, "强制重试唤醒恢复");
            break;
        default: handleUserConfirmedExit("唤醒恢复失败"); break;
    }
}

// ---------------------------------------------------------------- dialog answers

void LifecycleManager::handleUserConfirmedExit(const std::string& reason) {
    KV_INFO(log_, "用户确认退出应用，原因: " + reason);
    standardOutput("🚪 EXIT: 用户确认退出应用，原因: " + reason + " - " + dateText(now()));
    logJournal(EventType::appTerminating, EventSource::app, "用户确认退出应用", EventDetails{{"reason", reason}},
               EventSeverity::info);
    spawn(
        [this]() -> Async<void> {
            invalidateReconnectionTimer();
            stopExtensionProcessMonitoring();
            auto shutdown = performGracefulShutdown(3s);
            co_await shutdown;
            services_.host.terminate();
        },
        "确认退出");
}

void LifecycleManager::handleRestartApplication() {
    KV_INFO(log_, "用户选择重启应用");
    spawn(
        [this]() -> Async<void> {
            try {
                auto stop = stopExtension();
                co_await stop;
            } catch (const kv::task::CancellationError&) {
                throw;
            } catch (...) {
            }
            // The new instance starts once this one's quit sequence has saved and disabled
            // the configuration.
            services_.host.relaunchAfterQuit();
            services_.host.terminate();
        },
        "重启应用");
}

void LifecycleManager::handleForceRetry() {
    KV_INFO(log_, "用户选择强制重试");
    standardOutput("🔄 FORCE-RETRY: 用户选择强制重试，开始处理 - " + dateText(now()));
    consecutiveFailures_ = 0;
    retryHistory_.reset();
    isShowingUnrecoverableDialog_ = false;
    logJournal(EventType::reconnectionAttempt, EventSource::app, "用户触发强制重试", std::nullopt, EventSeverity::info);
    spawn(
        [this]() -> Async<void> {
            auto reset = forceResetExtensionState();
            co_await reset;
            std::optional<std::string> failure;
            try {
                auto started = startExtension();
                co_await started;
            } catch (const kv::task::CancellationError&) {
                throw;
            } catch (const std::exception& error) {
                failure = error.what();
            }
            if (!failure) {
                KV_INFO(log_, "强制重试成功");
                co_return;
            }
            KV_ERROR(log_, "强制重试失败: " + *failure);
            services_.alerts.runModal(lifecycle_alerts::forcedRetryFailed());
            handleUserConfirmedExit("强制重试失败");
        },
        "强制重试");
}

Async<void> LifecycleManager::handleExportDiagnosticLogs() {
    // The save panel waits for the user.
    auto [wait, replier] =
        kv::task::expectReply<LifecycleHost::ExportResult>(std::chrono::hours(24), lifetime_.token(), scheduler_);
    services_.host.exportLogs(
        [replier = replier](LifecycleHost::ExportResult result) { replier.reply(std::move(result)); });
    std::optional<PendingWait> pending(std::in_place, pendingWaits_);
    auto outcome = co_await wait;
    pending.reset();
    throwIfShutDown();
    if (!outcome.replied()) co_return;
    if (const auto* path = std::get_if<std::string>(&*outcome.value)) {
        if (path->empty()) co_return;
        KV_INFO(log_, "诊断日志已导出: " + *path);
        services_.alerts.runModal(lifecycle_alerts::logsExported(*path));
        co_return;
    }
    const auto& error = std::get<kv::Error>(*outcome.value);
    KV_ERROR(log_, "导出日志失败: " + error.description);
    services_.alerts.runModal(lifecycle_alerts::logExportFailed(error.description));
}

}  // namespace kv::app

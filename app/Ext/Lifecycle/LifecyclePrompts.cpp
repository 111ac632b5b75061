/*
 * Asks the user what to do when the extension cannot be brought back, and carries out the answer.
 * The two dialogs block until a button is pressed, then lead to an exit, a log export followed by
 * an exit, an application restart or another try; work that has to wait runs in tasks spawned on
 * the core. Both dialogs share the core's isShowingUnrecoverableDialog flag, which only the retry
 * answers lower here. A needed manual restart takes another path: it is passed to the core's owner
 * as a notice.
 */
#include "app/Ext/Lifecycle/LifecyclePrompts.hpp"

#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/LifecycleAlerts.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Ext/Lifecycle/Termination.hpp"
#include "app/Ext/Lifecycle/WakeRecovery.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app::lifecycle {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

void LifecyclePrompts::showUnrecoverableExtensionDialog(const kv::Error& finalError) {
    // runModal() returns only with the user's answer, and a request that comes in meanwhile is
    // dropped here. The wake-up dialog tests the same flag, so either dialog holds back the other.
    if (core_.isShowingUnrecoverableDialog) return;
    core_.isShowingUnrecoverableDialog = true;
    const auto shown = lifecycle_texts::unrecoverableDialogShown(finalError.description);
    KV_LOG(core_.log, shown.level, shown.text);
    // Written before the dialog opens, so the entry exists even while no answer has come. The
    // counts have to be read now too, because a forced retry resets the history.
    core_.logJournal(
        EventType::errorOccurred, EventSource::app, "扩展无法恢复，显示退出对话框",
        EventDetails{{"finalError", finalError.description},
                     {"totalAttempts", std::to_string(core_.retryHistory.totalAttempts())},
                     {"consecutiveFailures", std::to_string(core_.consecutiveFailures())},
                     {"retryDuration", shortestDoubleText(core_.retryHistory.totalRetryDuration()) + "秒"}},
        EventSeverity::critical);
    const int response = core_.services.alerts.runModal(lifecycle_alerts::unrecoverable(finalError));
    standardOutput("🖱️ DIALOG-RESPONSE: 用户点击了按钮，response = " + std::to_string(response) + " - " +
                   dateText(core_.now()));
    // Buttons count up from kAlertFirstButtonReturn: the third one returns that value plus 2 and
    // means a retry. A response outside the three, such as plus 3, is handled as an exit.
    switch (response) {
        case kAlertFirstButtonReturn:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择确认退出");
            handleUserConfirmedExit("扩展无法恢复");
            break;
        case kAlertFirstButtonReturn + 1:
            standardOutput("🖱️ DIALOG-RESPONSE: 用户选择导出诊断日志");
            exportThenExit("导出诊断日志", "导出日志后退出");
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

void LifecyclePrompts::notifyUserManualRestartRequired(const std::string& reason) {
    auto& log = core_.log;
    const auto called = lifecycle_texts::notifyUserCalled(reason, core_.isManualRestart);
    KV_LOG(log, called.level, called.text);
    standardOutput("🚨🚨🚨 NOTIFY-USER-CALLED: 原因=" + reason + ", 手动重启=" + boolText(core_.isManualRestart) + " - " +
                   dateText(core_.now()));
    KV_WARNING(log, "[NOTIFY-USER] 非唤醒场景，将显示用户手动重启对话框, 原因: " + reason);
    const auto& health = core_.connectionHealth;
    // Both the health and its message are optional; if either is missing, the notice and the
    // journal carry the fixed text instead.
    const std::string lastError = health && health->errorMessage ? *health->errorMessage : "未知错误";
    KV_ERROR(log, "[NOTIFY-USER] 发送ExtensionManualRestartRequired通知，将显示对话框");
    standardOutput("🚨🚨🚨 NOTIFY-USER: 将显示对话框!!! 原因: " + reason + " - " + dateText(core_.now()));
    standardOutput("📍 CALL-STACK: 对话框调用栈:");
    for (const auto& line : lifecycle_texts::callStackLines(callStackSymbols())) standardOutput(line);
    // The alert says what the user can do; the log and the journal keep the reason alone.
    core_.owner.manualRestartRequired(lifecycle_texts::manualRestartAdvice(reason), core_.consecutiveFailures(),
                                      lastError);
    const auto& settings = core_.settings;
    core_.logJournal(EventType::warningIssued, EventSource::app, "需要用户手动重启扩展",
                     EventDetails{{"触发原因", reason},
                                  {"连续失败次数", std::to_string(core_.consecutiveFailures())},
                                  {"最大允许失败次数", "3"},
                                  {"最后错误", lastError},
                                  {"自动重启状态", settings.autoRestartEnabled ? "已启用" : "已禁用"},
                                  {"唤醒自动重启状态", settings.autoRestartOnWakeEnabled ? "已启用" : "已禁用"},
                                  {"最后重启时间", core_.lastRestartTime ? dateText(*core_.lastRestartTime) : "无"}},
                     EventSeverity::warning);
}

void LifecyclePrompts::showWakeupRecoveryFailedDialog() {
    if (core_.isShowingUnrecoverableDialog) return;
    core_.isShowingUnrecoverableDialog = true;
    const auto text = lifecycle_texts::wakeRecoveryFailedDialogShown();
    KV_LOG(core_.log, text.level, text.text);
    const int response = core_.services.alerts.runModal(lifecycle_alerts::wakeRecoveryFailed());
    switch (response) {
        case kAlertFirstButtonReturn: handleRestartApplication(); break;
        case kAlertFirstButtonReturn + 1: exportThenExit("导出日志后退出", "唤醒恢复失败，用户选择退出"); break;
        case kAlertFirstButtonReturn + 2:
            // Lowered before the retry is spawned, so that a recovery that fails again can bring
            // this dialog back.
            core_.isShowingUnrecoverableDialog = false;
            core_.spawn([this]() -> Async<void> { return wake_.forceRetryWakeupRecovery(); }, "强制重试唤醒恢复");
            break;
        default: handleUserConfirmedExit("唤醒恢复失败"); break;
    }
}

// The exit follows whether the logs were saved, the export failed or no file was chosen, because
// the export returns normally in each of these cases. The label names the task, while the reason
// goes to the exit's log and journal entries. Both are taken by value, since the task can outlast
// this call.
void LifecyclePrompts::exportThenExit(std::string label, std::string reason) {
    core_.spawn(
        [this, reason = std::move(reason)]() -> Async<void> {
            auto exported = handleExportDiagnosticLogs();
            co_await exported;
            handleUserConfirmedExit(reason);
        },
        std::move(label));
}

// ---------------------------------------------------------------- dialog answers

void LifecyclePrompts::handleUserConfirmedExit(const std::string& reason) {
    KV_INFO(core_.log, "用户确认退出应用，原因: " + reason);
    standardOutput("🚪 EXIT: 用户确认退出应用，原因: " + reason + " - " + dateText(core_.now()));
    core_.logJournal(EventType::appTerminating, EventSource::app, "用户确认退出应用", EventDetails{{"reason", reason}},
                     EventSeverity::info);
    // The caller gets control back while the exit may still be under way, so nothing after a call
    // to this method may assume that the application has ended.
    core_.spawn(
        [this]() -> Async<void> {
            // Reconnection and process monitoring stop first, so that neither acts on the
            // extension while it is being shut down.
            core_.invalidateReconnectionTimer();
            crashWatch_.stopExtensionProcessMonitoring();
            auto shutdown = termination_.performGracefulShutdown(3s);
            co_await shutdown;
            // Reached only after the shutdown, which is given 3 seconds, has returned.
            core_.services.host.terminate();
        },
        "确认退出");
}

void LifecyclePrompts::handleRestartApplication() {
    KV_INFO(core_.log, "用户选择重启应用");
    core_.spawn(
        [this]() -> Async<void> {
            // What the stop reports is not looked at: the application restarts either way.
            auto stop = starts_.stopFailure();
            co_await stop;
            // The new instance starts once this one's quit sequence has saved and disabled
            // the configuration.
            core_.services.host.relaunchAfterQuit();
            // Comes last, because the relaunch has to be requested while this instance still runs.
            core_.services.host.terminate();
        },
        "重启应用");
}

void LifecyclePrompts::handleForceRetry() {
    KV_INFO(core_.log, "用户选择强制重试");
    standardOutput("🔄 FORCE-RETRY: 用户选择强制重试，开始处理 - " + dateText(core_.now()));
    // The forced try starts with a clean record, so earlier crashes and attempts do not count
    // against it. The dialog flag is lowered as well, before the task starts, so that a new
    // failure can be shown.
    core_.clearCrashes();
    core_.retryHistory.reset();
    core_.isShowingUnrecoverableDialog = false;
    core_.logJournal(EventType::reconnectionAttempt, EventSource::app, "用户触发强制重试", std::nullopt,
                     EventSeverity::info);
    core_.spawn(
        [this]() -> Async<void> {
            auto reset = starts_.forceResetExtensionState();
            co_await reset;
            auto start = starts_.startFailure(StartOrigin::user);
            // An empty optional means that the extension started; otherwise the text is the reason
            // for the failure.
            const std::optional<std::string> failure = co_await start;
            if (!failure) {
                KV_INFO(core_.log, "强制重试成功");
                co_return;
            }
            KV_ERROR(core_.log, "强制重试失败: " + *failure);
            // A failed forced retry is not offered again: the exit follows as soon as this alert
            // is closed, whatever button was used.
            core_.services.alerts.runModal(lifecycle_alerts::forcedRetryFailed());
            handleUserConfirmedExit("强制重试失败");
        },
        "强制重试");
}

// Turns the host's callback into something a coroutine can await, then reports the outcome in an
// alert. A failed export is shown and logged here and not passed on, so the caller cannot tell it
// from a saved one.
Async<void> LifecyclePrompts::handleExportDiagnosticLogs() {
    // The save panel waits for the user.
    auto [wait, replier] =
        kv::task::expectReply<LifecycleHost::ExportResult>(std::chrono::hours(24), core_.lifetime(), core_.scheduler());
    // The callback owns a copy of the replier, because the answer may come long after this
    // statement, while the coroutine is suspended.
    core_.services.host.exportLogs(
        [replier = replier](LifecycleHost::ExportResult result) { replier.reply(std::move(result)); });
    // Marks the coroutine as waiting for as long as it is suspended. The optional lets the mark
    // end right after the reply; otherwise it would last until the function returns, through the
    // alerts below.
    std::optional<LifecycleCore::PendingWait> pending(std::in_place, core_);
    auto outcome = co_await wait;
    pending.reset();
    // The manager may have been shut down during the wait, so this check has to come before the
    // services are used again.
    core_.throwIfShutDown();
    // Without a reply, for instance when the 24 hours run out, there is nothing to report.
    if (!outcome.replied()) co_return;
    if (const auto* path = std::get_if<std::string>(&*outcome.value)) {
        // An empty path is a reply without a saved file, so neither the success nor the failure
        // alert appears.
        if (path->empty()) co_return;
        KV_INFO(core_.log, "诊断日志已导出: " + *path);
        core_.services.alerts.runModal(lifecycle_alerts::logsExported(*path));
        co_return;
    }
    // The result holds either a path or an error, and the path case has returned above, so this
    // access finds the error.
    const auto& error = std::get<kv::Error>(*outcome.value);
    KV_ERROR(core_.log, "导出日志失败: " + error.description);
    core_.services.alerts.runModal(lifecycle_alerts::logExportFailed(error.description));
}

}  // namespace kv::app::lifecycle

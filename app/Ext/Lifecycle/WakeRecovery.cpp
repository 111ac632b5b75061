// Sleep and wake: the wake-up recovery session, its coordinator run, the forced restart after a
// wake and the recovery's end.

#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

bool LifecycleManager::isInWakeupRecovery() const {
    if (!wakeupRecoverySession_) return false;
    const double elapsed = std::chrono::duration<double>(now() - wakeupRecoverySession_->startTime).count();
    return elapsed < wakeupRecoverySession_->maxRecoveryDuration;
}

double LifecycleManager::sessionRemaining() const {
    if (!wakeupRecoverySession_) return 0;
    const double elapsed = std::chrono::duration<double>(now() - wakeupRecoverySession_->startTime).count();
    return std::max(0.0, wakeupRecoverySession_->maxRecoveryDuration - elapsed);
}

// ---------------------------------------------------------------- sleep and wake

void LifecycleManager::handleSystemSleep() {
    const kv::Date t = now();
    KV_INFO(log_, "🌙 [LifecycleManager] 系统即将睡眠");
    standardOutput("🌙 SLEEP: 系统即将睡眠，清理状态 - " + dateText(t));
    EventDetails details{{"extensionState", raw(extensionState_)},
                         {"hasReconnectionTimer", boolText(reconnectionTimer_.has_value())},
                         {"retryHistoryDebug", retryHistory_.debugSummary().text()}};
    logJournal(EventType::systemSleep, EventSource::system, "系统即将睡眠，通知协调器并清理状态", details,
               EventSeverity::info);
    retryHistory_.recordSystemSleep(t);
    if (auto coordinator = services_.recoveryCoordinator) {
        spawn(
            [coordinator]() -> Async<void> {
                coordinator->notifySleepDetected();
                co_return;
            },
            "睡眠通知");
    }
    invalidateReconnectionTimer();
    services_.link.stopConnectionHealthCheck();
    stopExtensionProcessMonitoring();
    consecutiveFailures_ = 0;
    wakeupRecoverySession_.reset();
    standardOutput("🌙 SLEEP: 已清理状态并通知协调器 - " + dateText(t));
}

void LifecycleManager::handleSystemWake() {
    const kv::Date t = now();
    KV_INFO(log_, "🌅 [LifecycleManager] 系统已唤醒");
    standardOutput("🌅 系统已唤醒，启动协调恢复流程 - " + dateText(t));
    services_.link.resetHeartbeatAfterWake();
    retryHistory_.recordSystemWake(t);
    if (retryHistory_.shouldResetAfterWake()) {
        KV_INFO(log_, "🔄 睡眠时间较长，重置重试历史");
        retryHistory_.partialResetAfterWake();
        isShowingUnrecoverableDialog_ = false;
    }
    // The wake recovery owns the extension now: a pending restart or reconnection goes.
    invalidateReconnectionTimer();
    const WakeupRecoverySession session = openWakeupRecoverySession(180.0);
    logJournal(EventType::systemWake, EventSource::system, "系统已唤醒，启动协调恢复流程",
               EventDetails{{"extensionState", raw(extensionState_)},
                            {"strategy", "协调器统一管理"},
                            {"retryHistoryDebug", retryHistory_.debugSummary().text()}},
               EventSeverity::info);
    const kv::UUID id = session.id;
    spawn([this, id]() -> Async<void> { return wakeRecoveryTask(id); }, "唤醒恢复");
}

Async<void> LifecycleManager::wakeRecoveryTask(kv::UUID session) {
    auto coordinator = services_.recoveryCoordinator;
    if (!coordinator) {
        KV_ERROR(log_, "❌ [LifecycleManager] 恢复协调器未初始化");
        co_return;
    }
    auto run = runCoordinatorRecovery(*coordinator, 180s);
    const auto [cancelled, failure] = co_await run;
    if (cancelled) {
        if (isCurrentWakeupRecoverySession(session)) wakeupRecoverySession_.reset();
        KV_INFO(log_,
                "🛑 [LifecycleManager] "
                "恢复流程已取消（通常是系统再次睡眠），不显示失败对话框");
        co_return;
    }
    if (failure) {
        const auto text = lifecycle_texts::wakeRecoveryFailed(*failure);
        KV_LOG(log_, text.level, text.text);
        auto finish = finishWakeupRecoveryFailure(session, *failure);
        co_await finish;
        co_return;
    }
    finishWakeupRecoverySuccess(session, "系统唤醒后恢复成功");
}

Async<LifecycleManager::CoordinatorRunEnd> LifecycleManager::runCoordinatorRecovery(RecoveryCoordination& coordinator,
                                                                                    std::chrono::seconds window) {
    coordinator.notifyWakeDetected();
    CoordinatorRunEnd end;
    try {
        auto run = coordinator.startRecovery(window);
        const PendingWait pending(pendingWaits_);
        co_await run;
    } catch (const kv::task::CancellationError&) {
        end.cancelled = true;
    } catch (...) {
        end.failure = recoveryErrorText(std::current_exception());
    }
    throwIfShutDown();
    co_return end;
}

WakeupRecoverySession LifecycleManager::openWakeupRecoverySession(double seconds) {
    WakeupRecoverySession session{kv::UUID::random(), now(), seconds};
    KV_INFO(log_, "🌅 创建唤醒恢复会话 " + session.id.uuidString() + "，最大恢复时长: " + fixed(seconds, 1) + "秒");
    wakeupRecoverySession_ = session;
    return session;
}

bool LifecycleManager::isCurrentWakeupRecoverySession(const std::optional<kv::UUID>& sessionID) const {
    if (!sessionID) return !wakeupRecoverySession_.has_value();
    return wakeupRecoverySession_ && wakeupRecoverySession_->id == *sessionID;
}

void LifecycleManager::finishWakeupRecoverySuccess(const std::optional<kv::UUID>& sessionID,
                                                   const std::string& message) {
    if (!isCurrentWakeupRecoverySession(sessionID)) {
        KV_INFO(log_, "⏭️ 跳过旧唤醒恢复会话的成功收尾");
        return;
    }
    const double elapsed =
        wakeupRecoverySession_ ? std::chrono::duration<double>(now() - wakeupRecoverySession_->startTime).count() : 0.0;
    wakeupRecoverySession_.reset();
    isShowingUnrecoverableDialog_ = false;
    KV_INFO(log_, "✅ " + message + "，恢复耗时: " + fixed(elapsed, 1) + "秒");
    updateState(ExtensionState::connected);
    services_.link.startConnectionHealthCheck();
    startExtensionProcessMonitoring();
    logJournal(EventType::recoverySuccess, EventSource::lifecycleManager, message,
               EventDetails{{"duration", fixed(elapsed, 1) + "秒"}}, EventSeverity::info);
}

Async<void> LifecycleManager::finishWakeupRecoveryFailure(std::optional<kv::UUID> sessionID, std::string error) {
    if (!isCurrentWakeupRecoverySession(sessionID)) {
        KV_INFO(log_, "⏭️ 跳过旧唤醒恢复会话的失败收尾");
        co_return;
    }
    const auto session = wakeupRecoverySession_;
    wakeupRecoverySession_.reset();
    const double elapsed = session ? std::chrono::duration<double>(now() - session->startTime).count() : 0.0;
    logJournal(EventType::recoveryFailed, EventSource::lifecycleManager, "系统唤醒后恢复失败",
               EventDetails{{"duration", shortestDoubleText(elapsed) + "秒"}, {"error", error}}, EventSeverity::error);
    showWakeupRecoveryFailedDialog();
}

Async<void> LifecycleManager::forceRestartExtensionAfterWake() {
    KV_INFO(log_, "🔧 开始系统唤醒后的强制重启流程...");
    const kv::Date begin = now();
    std::optional<kv::UUID> session;
    if (isInWakeupRecovery()) session = wakeupRecoverySession_->id;
    stopExtensionProcessMonitoring();
    services_.link.stopConnectionHealthCheck();
    KV_INFO(log_, "📡 断开旧的 XPC 连接...");
    services_.link.gracefulDisconnect();
    auto settle = pause(2.0);
    co_await settle;
    if (isTerminating_) co_return;
    KV_INFO(log_, "🔌 重新建立 XPC 连接...");
    auto connect = connectLink();
    const bool linked = co_await connect;
    if (linked) {
        KV_INFO(log_, "✅ 系统唤醒后 XPC 重连成功，耗时: " +
                          fixed(std::chrono::duration<double>(now() - begin).count(), 1) + "秒");
        KV_INFO(log_, "🚀 通过XPC启动扩展代理服务...");
        auto forceStart = forceStartService();
        const bool started = co_await forceStart;
        if (started) {
            KV_INFO(log_, "✅ 扩展代理服务启动成功");
            finishWakeupRecoverySuccess(session, "系统唤醒后强制重试成功");
        } else {
            KV_ERROR(log_, "❌ 扩展代理服务启动失败，但XPC连接正常");
            auto finish =
                finishWakeupRecoveryFailure(session, std::string(description(RecoveryError::serviceRestartFailed)));
            co_await finish;
        }
        co_return;
    }
    KV_ERROR(log_, "❌ 系统唤醒后 XPC 重连失败");
    logJournal(EventType::recoveryFailed, EventSource::lifecycleManager, "系统唤醒后 XPC 重连失败",
               EventDetails{{"duration", fixed(std::chrono::duration<double>(now() - begin).count(), 1) + "秒"}},
               EventSeverity::error);
    auto finish = finishWakeupRecoveryFailure(session, std::string(description(RecoveryError::xpcReconnectionFailed)));
    co_await finish;
}

Async<void> LifecycleManager::forceRetryWakeupRecovery() {
    KV_INFO(log_, "🔁 用户选择强制重试唤醒恢复，创建 5 分钟恢复会话");
    const WakeupRecoverySession session = openWakeupRecoverySession(300.0);
    auto coordinator = services_.recoveryCoordinator;
    if (!coordinator) {
        KV_ERROR(log_, "❌ [LifecycleManager] 恢复协调器未初始化，回退到强制重启流程");
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    auto run = runCoordinatorRecovery(*coordinator, 300s);
    const auto [cancelled, failure] = co_await run;
    if (cancelled) {
        if (isCurrentWakeupRecoverySession(session.id)) wakeupRecoverySession_.reset();
        KV_INFO(log_, "🛑 强制重试恢复已取消");
        co_return;
    }
    if (failure) {
        const auto text = lifecycle_texts::forcedRetryRecoveryFailed(*failure);
        KV_LOG(log_, text.level, text.text);
        // A stop, a sleep or a newer session has taken over: the forced restart is not ours.
        if (isTerminating_ || !isCurrentWakeupRecoverySession(session.id)) {
            KV_INFO(log_, "⏭️ 强制重试会话已结束，跳过强制重启");
            co_return;
        }
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    finishWakeupRecoverySuccess(session.id, "系统唤醒后强制重试恢复成功");
}

Async<void> LifecycleManager::cancelWakeupRecovery(std::string reason) {
    if (isInWakeupRecovery()) {
        const auto text = lifecycle_texts::wakeRecoveryCancelled(reason);
        KV_LOG(log_, text.level, text.text);
    }
    wakeupRecoverySession_.reset();
    isShowingUnrecoverableDialog_ = false;
    if (auto coordinator = services_.recoveryCoordinator) {
        const bool hadRun = coordinator->hasSessionID() || coordinator->hasRecoveryTask();
        coordinator->cancelRecovery();
        if (hadRun) {
            auto exit = coordinator->notifyExtensionExitRecoveryMode();
            const PendingWait pending(pendingWaits_);
            co_await exit;
        }
    }
}

}  // namespace kv::app

/*
 * Carries the extension through system sleep and wake. Sleep clears timers, monitoring and the
 * open session; wake opens a new session and spawns a coordinator run, whose end goes to the
 * success or failure finish. A forced retry repeats this with a longer window and falls back to a
 * forced restart over the link. The session's id ties these paths together: work that was
 * suspended compares its id with the session in the field, and a result from a replaced or closed
 * session is dropped.
 */
#include "app/Ext/Lifecycle/WakeRecovery.hpp"

#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/Lifecycle/LifecyclePrompts.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Ext/Recovery/WakeupRecoveryCoordinator.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app::lifecycle {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

// The window's end is exclusive: a 180 second session is open at 179.9 and over at 180.0. Running
// out does not clear session_, so a spent session still counts as the current one for
// isCurrentWakeupRecoverySession().
bool WakeRecovery::isInWakeupRecovery() const {
    if (!session_) return false;
    const double elapsed = std::chrono::duration<double>(core_.now() - session_->startTime).count();
    return elapsed < session_->maxRecoveryDuration;
}

double WakeRecovery::sessionRemaining() const {
    if (!session_) return 0;
    const double elapsed = std::chrono::duration<double>(core_.now() - session_->startTime).count();
    // Clamped, as a spent session may still be in the field: 200 seconds into a 180 second window
    // gives 0, not -20.
    return std::max(0.0, session_->maxRecoveryDuration - elapsed);
}

// ---------------------------------------------------------------- sleep and wake

void WakeRecovery::handleSystemSleep() {
    const kv::Date t = core_.now();
    KV_INFO(core_.log, "🌙 [LifecycleManager] 系统即将睡眠");
    standardOutput("🌙 SLEEP: 系统即将睡眠，清理状态 - " + dateText(t));
    // Gathered before the cleanup below, which would otherwise have removed the reconnection timer
    // that the journal entry is to report.
    EventDetails details{{"extensionState", raw(core_.extensionState)},
                         {"hasReconnectionTimer", boolText(core_.reconnectionTimer.has_value())},
                         {"retryHistoryDebug", core_.retryHistory.debugSummary().text()}};
    core_.logJournal(EventType::systemSleep, EventSource::system, "系统即将睡眠，通知协调器并清理状态", details,
                     EventSeverity::info);
    core_.retryHistory.recordSystemSleep(t);
    if (auto coordinator = core_.services.recoveryCoordinator) {
        core_.spawn(
            [coordinator]() -> Async<void> {
                coordinator->notifySleepDetected();
                co_return;
            },
            "睡眠通知");
    }
    core_.invalidateReconnectionTimer();
    core_.services.link.stopConnectionHealthCheck();
    crashWatch_.stopExtensionProcessMonitoring();
    core_.clearCrashes();
    // A recovery still running loses its session here, so its late result is skipped as stale.
    session_.reset();
    standardOutput("🌙 SLEEP: 已清理状态并通知协调器 - " + dateText(t));
}

void WakeRecovery::handleSystemWake() {
    const kv::Date t = core_.now();
    KV_INFO(core_.log, "🌅 [LifecycleManager] 系统已唤醒");
    standardOutput("🌅 系统已唤醒，启动协调恢复流程 - " + dateText(t));
    core_.services.link.resetHeartbeatAfterWake();
    // The wake is recorded before the history is asked whether this sleep calls for a reset.
    core_.retryHistory.recordSystemWake(t);
    if (core_.retryHistory.shouldResetAfterWake()) {
        KV_INFO(core_.log, "🔄 睡眠时间较长，重置重试历史");
        core_.retryHistory.partialResetAfterWake();
        core_.isShowingUnrecoverableDialog = false;
    }
    // The wake recovery owns the extension now: a pending restart or reconnection goes.
    core_.invalidateReconnectionTimer();
    // Opened before the task is spawned, so that the task's id already matches the field when it
    // finishes.
    const WakeupRecoverySession session = openSession(180.0);
    core_.logJournal(EventType::systemWake, EventSource::system, "系统已唤醒，启动协调恢复流程",
                     EventDetails{{"extensionState", raw(core_.extensionState)},
                                  {"strategy", "协调器统一管理"},
                                  {"retryHistoryDebug", core_.retryHistory.debugSummary().text()}},
                     EventSeverity::info);
    const kv::UUID id = session.id;
    // The lambda is no coroutine itself: it only calls wakeRecoveryTask(), which keeps its own
    // copy of the id in its frame, so nothing depends on the lambda's captures after the first
    // suspension.
    core_.spawn([this, id]() -> Async<void> { return wakeRecoveryTask(id); }, "唤醒恢复");
}

Async<void> WakeRecovery::wakeRecoveryTask(kv::UUID session) {
    auto coordinator = core_.services.recoveryCoordinator;
    if (!coordinator) {
        KV_ERROR(core_.log, "❌ [LifecycleManager] 恢复协调器未初始化");
        co_return;
    }
    auto run = runCoordinatorRecovery(*coordinator, 180s);
    const auto [cancelled, failure] = co_await run;
    if (cancelled) {
        // The cancellation may arrive after another sleep and wake have opened a newer session;
        // only this task's own session may be cleared.
        if (isCurrentWakeupRecoverySession(session)) session_.reset();
        KV_INFO(core_.log,
                "🛑 [LifecycleManager] "
                "恢复流程已取消（通常是系统再次睡眠），不显示失败对话框");
        co_return;
    }
    if (failure) {
        const auto text = lifecycle_texts::wakeRecoveryFailed(*failure);
        KV_LOG(core_.log, text.level, text.text);
        auto finish = finishWakeupRecoveryFailure(session, *failure);
        co_await finish;
        co_return;
    }
    finishWakeupRecoverySuccess(session, "系统唤醒后恢复成功");
}

// Turns the run's exceptions into a value: cancelled, failure text, or neither of them for
// success. Both the wake task and the forced retry branch on it in that order.
Async<WakeRecovery::CoordinatorRunEnd> WakeRecovery::runCoordinatorRecovery(RecoveryCoordination& coordinator,
                                                                            std::chrono::seconds window) {
    coordinator.notifyWakeDetected();
    CoordinatorRunEnd end;
    try {
        auto run = coordinator.startRecovery(window);
        // Scoped to the try block, so it is released on success and on an exception alike, before
        // the shutdown check below.
        const LifecycleCore::PendingWait pending(core_);
        co_await run;
    } catch (const kv::task::CancellationError&) {
        // Caught ahead of the general handler; otherwise a cancelled run would count as a failure
        // and lead to the failure dialog or a forced restart.
        end.cancelled = true;
    } catch (...) {
        end.failure = recoveryErrorText(std::current_exception());
    }
    // Outside the try block on purpose: what it throws must end the calling coroutine and not be
    // turned into a failure text.
    core_.throwIfShutDown();
    co_return end;
}

// The random id is what makes older work stale: once session_ is replaced, ids handed out earlier
// no longer match.
WakeupRecoverySession WakeRecovery::openSession(double seconds) {
    WakeupRecoverySession session{kv::UUID::random(), core_.now(), seconds};
    KV_INFO(core_.log, "🌅 创建唤醒恢复会话 " + session.id.uuidString() + "，最大恢复时长: " + fixed(seconds, 1) + "秒");
    session_ = session;
    return session;
}

bool WakeRecovery::isCurrentWakeupRecoverySession(const std::optional<kv::UUID>& sessionID) const {
    // No id matches only while no session is open. A forced restart begun without a session
    // therefore loses its claim if a wake opens one in the meantime.
    if (!sessionID) return !session_.has_value();
    return session_ && session_->id == *sessionID;
}

void WakeRecovery::finishWakeupRecoverySuccess(const std::optional<kv::UUID>& sessionID, const std::string& message) {
    if (!isCurrentWakeupRecoverySession(sessionID)) {
        KV_INFO(core_.log, "⏭️ 跳过旧唤醒恢复会话的成功收尾");
        return;
    }
    // Measured before the reset, which discards the start time; without a session the duration is
    // reported as 0.
    const double elapsed = session_ ? std::chrono::duration<double>(core_.now() - session_->startTime).count() : 0.0;
    session_.reset();
    core_.isShowingUnrecoverableDialog = false;
    KV_INFO(core_.log, "✅ " + message + "，恢复耗时: " + fixed(elapsed, 1) + "秒");
    // The end of a recovery restores what sleep or a forced restart had stopped: the connected
    // state, the health check and the process monitoring.
    core_.updateState(ExtensionState::connected);
    core_.services.link.startConnectionHealthCheck();
    crashWatch_.startExtensionProcessMonitoring();
    core_.logJournal(EventType::recoverySuccess, EventSource::lifecycleManager, message,
                     EventDetails{{"duration", fixed(elapsed, 1) + "秒"}}, EventSeverity::info);
}

// The arguments are taken by value because a coroutine's frame keeps only references to reference
// parameters, which could dangle after a suspension.
Async<void> WakeRecovery::finishWakeupRecoveryFailure(std::optional<kv::UUID> sessionID, std::string error) {
    if (!isCurrentWakeupRecoverySession(sessionID)) {
        KV_INFO(core_.log, "⏭️ 跳过旧唤醒恢复会话的失败收尾");
        co_return;
    }
    // Copied so that the session can be closed first and its duration still be worked out. It is
    // closed by the time the dialog shows, and a second finish with the same id is skipped.
    const auto session = session_;
    session_.reset();
    const double elapsed = session ? std::chrono::duration<double>(core_.now() - session->startTime).count() : 0.0;
    core_.logJournal(EventType::recoveryFailed, EventSource::lifecycleManager, "系统唤醒后恢复失败",
                     EventDetails{{"duration", shortestDoubleText(elapsed) + "秒"}, {"error", error}},
                     EventSeverity::error);
    prompts_.showWakeupRecoveryFailedDialog();
}

// Drops the link, reconnects and starts the service, then reports to the success or failure
// finish. Monitoring and the health check stay off on the failure paths; only the success finish
// turns them on again.
Async<void> WakeRecovery::forceRestartExtensionAfterWake() {
    auto& log = core_.log;
    KV_INFO(log, "🔧 开始系统唤醒后的强制重启流程...");
    const kv::Date begin = core_.now();
    // The session in the field, even one whose window has run out (a forced retry's run
    // fails only when its window is spent): the result is reported against it.
    std::optional<kv::UUID> session;
    if (session_) session = session_->id;
    // Both watchers stop before the deliberate disconnect, so that they are not running while the
    // link is down.
    crashWatch_.stopExtensionProcessMonitoring();
    core_.services.link.stopConnectionHealthCheck();
    KV_INFO(log, "📡 断开旧的 XPC 连接...");
    core_.services.link.gracefulDisconnect();
    auto settle = core_.pause(2.0);
    co_await settle;
    // The quit may have begun during the pause, and reconnecting would then work against it.
    if (core_.isTerminating) co_return;
    KV_INFO(log, "🔌 重新建立 XPC 连接...");
    auto connect = starts_.connectLink();
    const bool linked = co_await connect;
    if (linked) {
        KV_INFO(log, "✅ 系统唤醒后 XPC 重连成功，耗时: " +
                         fixed(std::chrono::duration<double>(core_.now() - begin).count(), 1) + "秒");
        KV_INFO(log, "🚀 通过XPC启动扩展代理服务...");
        auto forceStart = starts_.forceStartService();
        const bool started = co_await forceStart;
        if (started) {
            KV_INFO(log, "✅ 扩展代理服务启动成功");
            finishWakeupRecoverySuccess(session, "系统唤醒后强制重试成功");
        } else {
            // A working link is not enough: if the service does not start, the recovery fails with
            // its own error, distinct from the failed reconnection below.
            KV_ERROR(log, "❌ 扩展代理服务启动失败，但XPC连接正常");
            auto finish =
                finishWakeupRecoveryFailure(session, std::string(description(RecoveryError::serviceRestartFailed)));
            co_await finish;
        }
        co_return;
    }
    KV_ERROR(log, "❌ 系统唤醒后 XPC 重连失败");
    core_.logJournal(
        EventType::recoveryFailed, EventSource::lifecycleManager, "系统唤醒后 XPC 重连失败",
        EventDetails{{"duration", fixed(std::chrono::duration<double>(core_.now() - begin).count(), 1) + "秒"}},
        EventSeverity::error);
    auto finish = finishWakeupRecoveryFailure(session, std::string(description(RecoveryError::xpcReconnectionFailed)));
    co_await finish;
}

Async<void> WakeRecovery::forceRetryWakeupRecovery() {
    KV_INFO(core_.log, "🔁 用户选择强制重试唤醒恢复，创建 5 分钟恢复会话");
    // The session and the coordinator run get the same 300 seconds. A run that uses up its window
    // thus ends with a session that is spent but still in the field, which is why the check below
    // compares ids and not the time left.
    const WakeupRecoverySession session = openSession(300.0);
    auto coordinator = core_.services.recoveryCoordinator;
    if (!coordinator) {
        KV_ERROR(core_.log, "❌ [LifecycleManager] 恢复协调器未初始化，回退到强制重启流程");
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    auto run = runCoordinatorRecovery(*coordinator, 300s);
    const auto [cancelled, failure] = co_await run;
    if (cancelled) {
        if (isCurrentWakeupRecoverySession(session.id)) session_.reset();
        KV_INFO(core_.log, "🛑 强制重试恢复已取消");
        co_return;
    }
    if (failure) {
        const auto text = lifecycle_texts::forcedRetryRecoveryFailed(*failure);
        KV_LOG(core_.log, text.level, text.text);
        // A stop, a sleep or a newer session has taken over: the forced restart is not ours.
        if (core_.isTerminating || !isCurrentWakeupRecoverySession(session.id)) {
            KV_INFO(core_.log, "⏭️ 强制重试会话已结束，跳过强制重启");
            co_return;
        }
        // The restart reads the session from the field, so its outcome is reported against the
        // session opened above.
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    finishWakeupRecoverySuccess(session.id, "系统唤醒后强制重试恢复成功");
}

Async<void> WakeRecovery::cancelWakeupRecovery(std::string reason) {
    // The window decides only whether the cancellation is logged; a spent session is cleared and
    // the coordinator cancelled all the same.
    if (isInWakeupRecovery()) {
        const auto text = lifecycle_texts::wakeRecoveryCancelled(reason);
        KV_LOG(core_.log, text.level, text.text);
    }
    session_.reset();
    core_.isShowingUnrecoverableDialog = false;
    if (cancelCoordinatorRun()) {
        auto exit = notifyExtensionExitRecoveryMode();
        co_await exit;
    }
}

bool WakeRecovery::cancelCoordinatorRun() {
    const auto& coordinator = core_.services.recoveryCoordinator;
    if (!coordinator) return false;
    // Read before cancelRecovery(), which may clear what these two calls report. Callers use the
    // answer to decide whether the extension still has to be told to leave recovery mode.
    const bool hadRun = coordinator->hasSessionID() || coordinator->hasRecoveryTask();
    coordinator->cancelRecovery();
    return hadRun;
}

// Does nothing without a coordinator, since the message goes through it. The local copy is what
// the coroutine uses across the wait, rather than the field in services.
Async<void> WakeRecovery::notifyExtensionExitRecoveryMode() {
    auto coordinator = core_.services.recoveryCoordinator;
    if (!coordinator) co_return;
    auto exit = coordinator->notifyExtensionExitRecoveryMode();
    const LifecycleCore::PendingWait pending(core_);
    co_await exit;
}

}  // namespace kv::app::lifecycle

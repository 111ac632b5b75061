// A lost link: the outside stop, the data-flow watch, the crash test and the crash's handling.

#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/GiveUpPolicy.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- disconnection and monitoring

void LifecycleManager::handleExtensionDisconnection() {
    if (isTerminating_) return;
    stopExtensionProcessMonitoring();
    KV_WARNING(log_, "检测到扩展断开连接");
    // The journal gets the state found here; the outside-stop test judges the state that the
    // loss found, before the link's own notice of it marked the link down.
    const ExtensionState stateAtEntry = extensionState_;
    const ExtensionState stateAtLoss = std::exchange(stateWhenLinkLost_, std::nullopt).value_or(stateAtEntry);
    const bool inWakeRecovery = isInWakeupRecovery();
    EventDetails details{{"extensionState", raw(stateAtEntry)},
                         {"connectionAttempts", std::to_string(connectionAttempts_)},
                         {"lastConnectionTime", lastConnectionTime_ ? dateText(*lastConnectionTime_) : "无"},
                         {"autoRestartEnabled", boolText(settings_.autoRestartEnabled)},
                         {"consecutiveFailures", std::to_string(consecutiveFailures_)},
                         {"isManualRestart", boolText(isManualRestart_)},
                         {"inWakeupRecovery", boolText(inWakeRecovery)}};
    logJournal(EventType::connectionLost, EventSource::networkExtensionSource, "扩展连接断开", details,
               EventSeverity::warning);
    updateState(ExtensionState::disconnected);
    publish(connectionHealth_, healthRecord(false, "连接断开", connectionAttempts_));

    if (inWakeRecovery) {
        if (auto coordinator = services_.recoveryCoordinator) {
            spawn(
                [this, coordinator]() -> Async<void> {
                    const RecoveryPhase phase = coordinator->currentPhase();
                    // A cancelled run may leave a running phase behind: only a run that is
                    // still there counts as in progress.
                    if (phase.isRunning() && coordinator->hasRecoveryTask()) {
                        KV_INFO(log_, "⏸️ Coordinator正在运行(" + phase.description() + ")，跳过旧的强制重启");
                        co_return;
                    }
                    KV_INFO(log_, "🚀 唤醒恢复期检测到扩展退出，使用强制重启策略");
                    auto restart = forceRestartExtensionAfterWake();
                    co_await restart;
                },
                "唤醒恢复期强制重启");
        } else {
            KV_INFO(log_, "🚀 唤醒恢复期检测到扩展退出，使用强制重启策略");
            spawn([this]() -> Async<void> { return forceRestartExtensionAfterWake(); }, "唤醒恢复期强制重启");
        }
        return;
    }
    if (!isManualRestart_ && detectExternalManualStop(stateAtLoss)) handleExternalManualStop();
    if (isManualRestart_)
        KV_INFO(log_, "手动重启场景，跳过崩溃检测");
    else
        detectExtensionCrash();
    if (isManualRestart_) {
        KV_INFO(log_, "手动重启场景，启动快速重启");
        spawn([this]() -> Async<void> { return performQuickRestart(); }, "快速重启");
    } else if (settings_.autoRestartEnabled) {
        startAutoReconnection();
    }
}

void LifecycleManager::startExtensionProcessMonitoring() {
    if (!settings_.crashDetectionEnabled) return;
    if (isInWakeupRecovery()) {
        KV_INFO(log_, "⏸️ 唤醒恢复期（剩余 " +
                          std::to_string(static_cast<std::int64_t>(sessionRemaining())) + "秒），延迟启动监控");
        return;
    }
    stopExtensionProcessMonitoring();
    KV_DEBUG(log_, "启动扩展数据流监控（心跳检测作为主要机制）");
    armDataFlowTick();
    lastDataFlowTime_ = now();
}

void LifecycleManager::stopExtensionProcessMonitoring() {
    dataFlowMonitor_.reset();
    KV_DEBUG(log_, "停止增强扩展进程监控");
}

void LifecycleManager::armDataFlowTick() {
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    dataFlowMonitor_ = scheduler_.schedule(10s, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->checkExtensionDataFlow();
        self->armDataFlowTick();
    });
}

void LifecycleManager::checkExtensionDataFlow() {
    if (extensionState_ == ExtensionState::connected) lastDataFlowTime_ = now();
}

void LifecycleManager::recordDataFlow() { lastDataFlowTime_ = now(); }

// ---------------------------------------------------------------- crash detection

void LifecycleManager::detectExtensionCrash() {
    KV_DEBUG(log_, "[CRASH-DETECT] 开始检测扩展崩溃, 手动重启标记: " + boolText(isManualRestart_) +
                       ", 扩展状态: " + raw(extensionState_));
    if (isInWakeupRecovery()) {
        KV_DEBUG(log_, "[CRASH-DETECT] 唤醒恢复期间，跳过崩溃检测（会话剩余: " + fixed(sessionRemaining(), 0) + "秒）");
        return;
    }
    if (extensionState_ == ExtensionState::stopping || isTerminating_) {
        KV_DEBUG(log_, "[CRASH-DETECT] 扩展正常停止，非崩溃, 状态: " + raw(extensionState_) +
                           ", 终止: " + boolText(isTerminating_));
        return;
    }
    if (isManualRestart_) {
        KV_DEBUG(log_, "[CRASH-DETECT] 手动重启场景，跳过崩溃检测");
        return;
    }
    if (isStillInSleepState()) {
        KV_DEBUG(log_, "[CRASH-DETECT] 系统可能仍在睡眠恢复期，跳过崩溃检测");
        return;
    }
    const double tolerance = getRecentSleepTolerance();
    if (!lastConnectionTime_) {
        checkSystemLogsForCrash();
        return;
    }
    const double duration = std::chrono::duration<double>(now() - *lastConnectionTime_).count();
    const double threshold = 60.0 + tolerance;
    KV_DEBUG(log_, "[CRASH-DETECT] 连接时长: " + fixed(duration, 1) + "s, 阈值: " + fixed(threshold, 1) +
                       "s (包含睡眠容忍: " + fixed(tolerance, 1) + "s)");
    if (duration >= threshold) {
        checkSystemLogsForCrash();
        return;
    }
    if (lastManualRestartTime_ && std::chrono::duration<double>(now() - *lastManualRestartTime_).count() < 120.0) {
        KV_INFO(log_, "[CRASH-DETECT] 最近有手动重启操作，跳过短时间连接崩溃检测");
        return;
    }
    if (hasRecentSleepEvent(300.0)) {
        KV_INFO(log_, "[CRASH-DETECT] 发现近期系统睡眠事件，跳过崩溃检测");
        return;
    }
    KV_WARNING(log_, "[CRASH-DETECT] 扩展连接时间过短（" + fixed(duration, 1) + "秒），可能发生崩溃");
    handleExtensionCrash("连接时间过短，疑似崩溃");
}

double LifecycleManager::getRecentSleepTolerance() {
    const auto summary = retryHistory_.debugSummary();
    if (summary.sleepPeriodsCount > 0 || summary.totalSleepTime > 0) {
        const double tolerance = std::min(summary.totalSleepTime * 0.1, 120.0);
        KV_DEBUG(log_, "[CRASH-DETECT] 检测到睡眠记录, 睡眠时长: " + shortestDoubleText(summary.totalSleepTime) +
                           "s, 给予额外容忍时间: " + shortestDoubleText(tolerance) + "s");
        return tolerance;
    }
    return 0;
}

bool LifecycleManager::isStillInSleepState() {
    const auto summary = retryHistory_.debugSummary();
    if (!summary.isCurrentlySleeping) return false;
    if (summary.totalSleepTime > 3600.0) {
        KV_WARNING(log_, "[CRASH-DETECT] 睡眠标记异常：标记显示睡眠但已超过3600.0秒，强制清除标记");
        KV_WARNING(log_, "[CRASH-DETECT] 这可能是因为 didWakeNotification 延迟或丢失");
        retryHistory_.forceClearSleepState();
        return false;
    }
    KV_DEBUG(log_,
             "[CRASH-DETECT] 确认系统在睡眠恢复期，睡眠时长: " + shortestDoubleText(summary.totalSleepTime) + "s");
    return true;
}

bool LifecycleManager::hasRecentSleepEvent(double within) {
    const auto count = retryHistory_.debugSummary().sleepPeriodsCount;
    if (count >= 1) {
        KV_DEBUG(log_, "[CRASH-DETECT] 发现睡眠历史记录, 数量: " + std::to_string(count) +
                           ", 时间窗口: " + shortestDoubleText(within) + "s");
        return true;
    }
    return false;
}

void LifecycleManager::checkSystemLogsForCrash() {
    spawn([this]() -> Async<void> { return crashEvidenceTask(); }, "系统日志崩溃检查");
}

Async<void> LifecycleManager::crashEvidenceTask() {
    bool crashed = false;
    std::optional<std::string> failure;
    try {
        auto query = services_.crashEvidence.extensionCrashedRecently();
        const PendingWait pending(pendingWaits_);
        crashed = co_await query;
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    throwIfShutDown();
    if (failure) {
        const auto text = lifecycle_texts::systemLogCheckFailed(*failure);
        KV_LOG(log_, text.level, text.text);
        co_return;
    }
    if (!crashed) co_return;
    // The answer comes later than the loss: it applies only while nothing has taken over.
    if (isTerminating_ || isManualRestart_ || isInWakeupRecovery() || extensionState_ == ExtensionState::connected ||
        extensionState_ == ExtensionState::stopping) {
        KV_INFO(log_, "[CRASH-DETECT] 崩溃记录到达时已由其他流程接管，跳过");
        co_return;
    }
    KV_ERROR(log_, "在系统日志中发现扩展崩溃记录");
    handleExtensionCrash("系统日志显示崩溃");
}

void LifecycleManager::handleExtensionCrash(const std::string& reason) {
    const auto start = lifecycle_texts::crashHandlerStarted(reason, isManualRestart_);
    KV_LOG(log_, start.level, start.text);
    const kv::Error crashError{"ExtensionCrash", -1, reason};
    retryHistory_.recordFailure(crashError, now());
    logJournal(EventType::extensionCrashed, EventSource::networkExtensionSource, "扩展崩溃: " + reason,
               EventDetails{{"崩溃原因", reason},
                            {"连续失败次数", std::to_string(consecutiveFailures_ + 1)},
                            {"最后连接时间", lastConnectionTime_ ? dateText(*lastConnectionTime_) : "无"},
                            {"扩展状态", raw(extensionState_)},
                            {"自动重启启用", boolText(settings_.autoRestartEnabled)},
                            {"最大失败次数", "3"}},
               EventSeverity::error);
    updateState(ExtensionState::failed);
    publish(connectionHealth_, healthRecord(false, "扩展崩溃: " + reason, connectionAttempts_));
    ++consecutiveFailures_;
    if (shouldShowUnrecoverableDialog()) {
        showUnrecoverableExtensionDialog(crashError);
        return;
    }
    if (settings_.autoRestartEnabled && consecutiveFailures_ <= RestartSettings::maxConsecutiveFailures) {
        KV_INFO(log_, "扩展崩溃后尝试自动重启（第 " + std::to_string(consecutiveFailures_) + " 次失败）");
        eventLogger_.logRecoveryAttempt("自动重启", consecutiveFailures_, false, std::nullopt);
        startAutoRestartAfterCrash();
        return;
    }
    KV_ERROR(log_, "扩展连续崩溃次数过多或自动重启已禁用，停止自动重启");
    logJournal(EventType::recoveryFailed, EventSource::app, "扩展连续崩溃，停止自动重启",
               EventDetails{{"连续失败次数", std::to_string(consecutiveFailures_)},
                            {"最大允许次数", "3"},
                            {"自动重启启用", boolText(settings_.autoRestartEnabled)}},
               EventSeverity::error);
    KV_WARNING(log_, "[CRASH-HANDLER] 通知用户手动重启");
    notifyUserManualRestartRequired(reason);
}

bool LifecycleManager::shouldShowUnrecoverableDialog() {
    return kv::app::shouldShowUnrecoverableDialog(
        UnrecoverableCheck{isShowingUnrecoverableDialog_, isManualRestart_, isInWakeupRecovery(), consecutiveFailures_},
        retryHistory_);
}

}  // namespace kv::app

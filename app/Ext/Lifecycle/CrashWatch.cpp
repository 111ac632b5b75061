/*
 * Decides what follows the loss of the link to the extension. A loss goes one of three ways: the
 * forced restart during wake recovery, a decision by the supervisor's exit record, or a judgement
 * by the link's age and the system logs; the last two then continue to a quick restart or a
 * reconnection. Evidence of a crash from either meets in one handler, which counts it and chooses
 * between a restart, a dialog and a notice. Lookups run as spawned coroutines on the shared core,
 * so their results are applied only after the state has been tested again. The lost process's id
 * is kept from the loss onwards for the crash count and the relink.
 */
#include "app/Ext/Lifecycle/CrashWatch.hpp"

#include "app/Ext/Lifecycle/AutomaticRestart.hpp"
#include "app/Ext/Lifecycle/GiveUpPolicy.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/Lifecycle/LifecyclePrompts.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Ext/Lifecycle/WakeRecovery.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app::lifecycle {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- disconnection and monitoring

void CrashWatch::handleExtensionDisconnection() {
    // While the application is quitting, a lost link is expected and starts nothing.
    if (core_.isTerminating) return;
    auto& log = core_.log;
    stopExtensionProcessMonitoring();
    KV_WARNING(log, "检测到扩展断开连接");
    // The journal gets the state found here; the outside-stop test judges the state that the
    // loss found, before the link's own notice of it marked the link down.
    const ExtensionState stateAtEntry = core_.extensionState;
    // The exchange empties the stored state, so a later loss cannot be judged by this one's. If
    // nothing was stored, the current state is used.
    const ExtensionState stateAtLoss = std::exchange(core_.stateWhenLinkLost, std::nullopt).value_or(stateAtEntry);
    const bool inWakeRecovery = wake_.isInWakeupRecovery();
    // The process of the link that was up; a loss without a new link since (a refused
    // handshake) has none of its own.
    const auto pid = std::exchange(core_.linkedExtensionPid, std::nullopt);
    if (automatic_.isTakingOver()) {
        // The supervisor is gone and a new start is under way: the old link's end is part of it.
        KV_INFO(log, "扩展监督程序丢失后正在接管，旧连接的断开不再判断");
        core_.logJournal(EventType::connectionLost, EventSource::networkExtensionSource, "扩展连接断开",
                         EventDetails{{"extensionState", raw(stateAtEntry)}, {"takingOver", "true"}},
                         EventSeverity::warning);
        return;
    }
    // Built before the state changes below, so that the journal shows what the loss found and not
    // its consequences.
    EventDetails details{{"extensionState", raw(stateAtEntry)},
                         {"connectionAttempts", std::to_string(core_.connectionAttempts)},
                         {"lastConnectionTime", core_.lastConnectionTime ? dateText(*core_.lastConnectionTime) : "无"},
                         {"autoRestartEnabled", boolText(core_.settings.autoRestartEnabled)},
                         {"consecutiveFailures", std::to_string(core_.consecutiveFailures())},
                         {"isManualRestart", boolText(core_.isManualRestart)},
                         {"inWakeupRecovery", boolText(inWakeRecovery)}};
    core_.logJournal(EventType::connectionLost, EventSource::networkExtensionSource, "扩展连接断开", details,
                     EventSeverity::warning);
    // An outage already set keeps its more specific cause, and a manual restart does not count as
    // a lost link.
    if (!core_.isManualRestart && !core_.outage()) core_.setOutage(RulesOutage{OutageCause::linkLost});
    // A lost supervisor's extension no longer serves once its link is gone too.
    core_.captureReleased();
    core_.updateState(ExtensionState::disconnected);
    core_.publish(core_.connectionHealth, core_.healthRecord(false, "连接断开", core_.connectionAttempts));
    // Both the crash count and the relink read this later, after the id in the core has been
    // cleared. It is empty when the lost link had no known process.
    endedExtensionPid_ = pid;

    // Tested before any crash check: during wake recovery a lost extension is restarted by force
    // and not counted as a crash here.
    if (inWakeRecovery) {
        if (auto coordinator = core_.services.recoveryCoordinator) {
            // The phase is read when the coroutine runs, and the lambda holds its own copy of the
            // coordinator for that time.
            core_.spawn(
                [this, coordinator]() -> Async<void> {
                    const RecoveryPhase phase = coordinator->currentPhase();
                    // A cancelled run may leave a running phase behind: only a run that is
                    // still there counts as in progress.
                    if (phase.isRunning() && coordinator->hasRecoveryTask()) {
                        KV_INFO(core_.log,
                                "⏸️ Coordinator正在运行(" + phase.description() + ")，跳过旧的强制重启");
                        co_return;
                    }
                    KV_INFO(core_.log, "🚀 唤醒恢复期检测到扩展退出，使用强制重启策略");
                    auto restart = wake_.forceRestartExtensionAfterWake();
                    co_await restart;
                },
                "唤醒恢复期强制重启");
        } else {
            KV_INFO(log, "🚀 唤醒恢复期检测到扩展退出，使用强制重启策略");
            core_.spawn([this]() -> Async<void> { return wake_.forceRestartExtensionAfterWake(); },
                        "唤醒恢复期强制重启");
        }
        return;
    }
    // Without a process id there is no particular process to look up, so such a loss falls through
    // to the judgement by age below, as does a manual restart.
    if (!core_.isManualRestart && pid && core_.services.crashEvidence.fromSupervisor()) {
        // The supervisor's record of the extension's end decides in place of the link's age.
        const kv::Date lostAt = core_.now();
        // The time of the loss is passed along by value because the lookup runs later, and records
        // are compared with the loss, not with the moment of the lookup.
        core_.spawn(
            [this, stateAtLoss, pid, lostAt]() -> Async<void> { return decideByExitRecord(stateAtLoss, pid, lostAt); },
            "扩展退出记录");
        return;
    }
    // Given the state from before the loss, since core_.extensionState already says disconnected
    // at this point.
    if (!core_.isManualRestart && starts_.detectExternalManualStop(stateAtLoss)) starts_.handleExternalManualStop();
    // The flag is read anew, after the handling of an outside stop has had its turn.
    if (core_.isManualRestart)
        KV_INFO(log, "手动重启场景，跳过崩溃检测");
    else
        detectExtensionCrash();
    continueAfterLoss();
}

// A manual restart comes first and runs even with automatic restarts disabled; with neither,
// nothing is started here. Callers come here after their crash check, so the reconnection is also
// requested when the crash handler has already begun a restart.
void CrashWatch::continueAfterLoss() {
    if (core_.isManualRestart) {
        KV_INFO(core_.log, "手动重启场景，启动快速重启");
        core_.spawn([this]() -> Async<void> { return starts_.performQuickRestart(); }, "快速重启");
    } else if (core_.settings.autoRestartEnabled) {
        automatic_.startAutoReconnection();
    }
}

// Waits for the record of the ended process and decides by it. Without a record it asks whether
// the supervisor itself is lost, and only then falls back to the age of the link.
Async<void> CrashWatch::decideByExitRecord(ExtensionState stateAtLoss, std::optional<int> pid, kv::Date lostAt) {
    ExtensionEndLookup lookup;
    {
        auto query = core_.services.crashEvidence.endOfExtension(pid, lostAt);
        const LifecycleCore::PendingWait pending(core_);
        core_.endBeingLookedUp = pid;
        // Clears the id on every way out of the block, including an exception from the awaited
        // query, so the core does not go on showing a lookup that has ended.
        struct Looked {
            std::optional<int>& pid;
            ~Looked() { pid.reset(); }
        } const looked{core_.endBeingLookedUp};
        lookup = co_await query;
    }
    // Comes right after the wait, before any other state is read, because a shutdown may have
    // happened meanwhile.
    core_.throwIfShutDown();
    auto& log = core_.log;
    const auto state = core_.extensionState;
    // The record comes later than the loss: it decides only while nothing has taken over.
    if (core_.isTerminating || wake_.isInWakeupRecovery() || automatic_.isTakingOver() ||
        (state != ExtensionState::disconnected && state != ExtensionState::failed)) {
        KV_INFO(log, "[CRASH-DETECT] 扩展退出记录到达时已由其他流程接管，跳过");
        co_return;
    }
    // A manual restart may have begun during the lookup; it then overrides even a record that was
    // found.
    if (!core_.isManualRestart && lookup.end) {
        decideByExtensionEnd(*lookup.end);
    } else {
        if (!core_.isManualRestart) {
            // No record: a supervisor that ended or gave up writes none; it is taken over.
            auto lost = automatic_.tookOverLostSupervisor();
            // True means the loss has been dealt with completely, so neither the crash check nor
            // continueAfterLoss may follow.
            if (co_await lost) co_return;
        }
        // Tested again because the question to the supervisor was another wait, during which a
        // manual restart could begin.
        if (!core_.isManualRestart) {
            KV_INFO(log, "[CRASH-DETECT] 没有可用的扩展退出记录（" + lookup.unavailable + "），按连接时长判断");
            if (starts_.detectExternalManualStop(stateAtLoss)) starts_.handleExternalManualStop();
        }
        if (core_.isManualRestart)
            KV_INFO(log, "手动重启场景，跳过崩溃检测");
        else
            detectExtensionCrash();
    }
    // Also reached after a voluntary exit, for which decideByExtensionEnd starts nothing itself;
    // this is what brings the link back.
    continueAfterLoss();
}

// Turns the kind of end into an outage cause and an action. Of the three kinds only a crash goes
// to handleExtensionCrash and is counted there.
void CrashWatch::decideByExtensionEnd(const ExtensionEnd& end) {
    auto& log = core_.log;
    const std::string process = "扩展进程 " + std::to_string(end.pid);
    switch (end.kind) {
        case ExtensionEnd::Kind::stopRequested:
            if (end.restarted) {
                // A restart someone asked for (an upgrade, a service restart): its supervisor
                // runs the extension again; the application joins it.
                KV_INFO(log, "[CRASH-DETECT] " + process + " 按请求重启（" + end.description + "），非崩溃");
                core_.logJournal(EventType::extensionRestarted, EventSource::networkExtensionSource,
                                 "扩展按请求重启（" + end.description + "）",
                                 EventDetails{{"进程ID", std::to_string(end.pid)}, {"结束方式", end.description}},
                                 EventSeverity::notice);
                // Set before the relink starts, replacing the general "link lost" cause recorded
                // when the link went down.
                core_.setOutage(RulesOutage{OutageCause::restartRequested});
                automatic_.relinkAfterSupervisorRestart(endedExtensionPid_, AutomaticRestart::Relink::afterRequest);
                return;
            }
            // Stopped for good, and not by the application: the user is told, and the extension
            // is started again.
            KV_WARNING(log,
                       "[CRASH-DETECT] " + process + " 被外部按请求停止（" + end.description + "），不是本应用的请求");
            core_.logJournal(EventType::extensionStopped, EventSource::system, "扩展服务被外部停止（不是本应用的请求）",
                             EventDetails{{"进程ID", std::to_string(end.pid)}, {"结束方式", end.description}},
                             EventSeverity::warning);
            core_.setOutage(RulesOutage{OutageCause::stoppedOutside});
            starts_.handleExternalManualStop();
            return;
        case ExtensionEnd::Kind::crashed:
            KV_WARNING(log, "[CRASH-DETECT] " + process + " 异常结束（" + end.description + "）" +
                                (end.restarted ? "，监督程序已重启扩展" : ""));
            // Whether the supervisor has already restarted the extension changes only the log line
            // above; the handler itself chooses between joining it and starting anew.
            handleExtensionCrash("扩展进程异常结束（" + end.description + "）");
            return;
        case ExtensionEnd::Kind::exited:
            KV_INFO(log, "[CRASH-DETECT] " + process + " 自行退出（" + end.description + "），非崩溃");
            return;
    }
}

void CrashWatch::startExtensionProcessMonitoring() {
    // With crash detection switched off no tick is armed, and lastDataFlowTime_ is not set here.
    if (!core_.settings.crashDetectionEnabled) return;
    if (wake_.isInWakeupRecovery()) {
        KV_INFO(core_.log, "⏸️ 唤醒恢复期（剩余 " +
                               std::to_string(static_cast<std::int64_t>(wake_.sessionRemaining())) +
                               "秒），延迟启动监控");
        return;
    }
    // Drops a tick left from an earlier start, so that repeated calls leave a single one running.
    stopExtensionProcessMonitoring();
    KV_DEBUG(core_.log, "启动扩展数据流监控（心跳检测作为主要机制）");
    armDataFlowTick();
    lastDataFlowTime_ = core_.now();
}

void CrashWatch::stopExtensionProcessMonitoring() {
    // Releasing the handle ends the pending call and, since a tick is armed by the one before it,
    // the whole series.
    dataFlowMonitor_.reset();
    KV_DEBUG(core_.log, "停止增强扩展进程监控");
}

void CrashWatch::armDataFlowTick() {
    // The call ends with this object.
    dataFlowMonitor_ = core_.scheduler().schedule(10s, [this] {
        checkExtensionDataFlow();
        // The scheduled call runs once, so each tick arms the next and the check repeats every 10
        // seconds until the handle is released.
        armDataFlowTick();
    });
}

void CrashWatch::checkExtensionDataFlow() {
    // The time moves forward only while connected, so after a loss it stays at the last tick or
    // recorded flow that came before.
    if (core_.extensionState == ExtensionState::connected) lastDataFlowTime_ = core_.now();
}

void CrashWatch::recordDataFlow() { lastDataFlowTime_ = core_.now(); }

// ---------------------------------------------------------------- the supervisor

void CrashWatch::followSupervisor() {
    // Some setups have no supervisor, and then there is nothing to follow. The two callbacks serve
    // different reports: one hands a lost supervisor to the takeover, the other keeps the capture
    // fallback up to date.
    auto* supervisor = core_.services.supervisor;
    if (!supervisor || core_.isTerminating) return;
    // The watch ends its calls when the manager stops following (stop, quit, shutdown).
    supervisor->follow(
        [this](const SupervisorReport& report) { automatic_.handleSupervisorLoss(report); },
        [this](const SupervisorReport& report) { core_.setCaptureFallback(captureFallback(report.extensionCapture)); });
}

void CrashWatch::stopFollowingSupervisor() {
    if (auto* supervisor = core_.services.supervisor) supervisor->stopFollowing();
}

// ---------------------------------------------------------------- crash detection

void CrashWatch::detectExtensionCrash() {
    // First rules out the situations in which a lost link is expected, then judges by the time
    // since the last connection. A short one is taken as a crash by itself; a long or unknown one
    // needs proof from the logs.
    auto& log = core_.log;
    KV_DEBUG(log, "[CRASH-DETECT] 开始检测扩展崩溃, 手动重启标记: " + boolText(core_.isManualRestart) +
                      ", 扩展状态: " + raw(core_.extensionState));
    if (wake_.isInWakeupRecovery()) {
        KV_DEBUG(log,
                 "[CRASH-DETECT] 唤醒恢复期间，跳过崩溃检测（会话剩余: " + fixed(wake_.sessionRemaining(), 0) + "秒）");
        return;
    }
    // A link that ends while the extension is being stopped, or the application is quitting, is
    // the intended result.
    if (core_.extensionState == ExtensionState::stopping || core_.isTerminating) {
        KV_DEBUG(log, "[CRASH-DETECT] 扩展正常停止，非崩溃, 状态: " + raw(core_.extensionState) +
                          ", 终止: " + boolText(core_.isTerminating));
        return;
    }
    if (core_.isManualRestart) {
        KV_DEBUG(log, "[CRASH-DETECT] 手动重启场景，跳过崩溃检测");
        return;
    }
    if (isStillInSleepState()) {
        KV_DEBUG(log, "[CRASH-DETECT] 系统可能仍在睡眠恢复期，跳过崩溃检测");
        return;
    }
    const double tolerance = getRecentSleepTolerance();
    // Without a connection time there is no age to judge, so the logs decide.
    if (!core_.lastConnectionTime) {
        checkSystemLogsForCrash();
        return;
    }
    const double duration = std::chrono::duration<double>(core_.now() - *core_.lastConnectionTime).count();
    // Without recorded sleep the limit is 60 s: a link lost after 45 s goes on to the checks for a
    // short connection, one lost after 90 s to the logs. With 600 s of sleep the tolerance is 60
    // and the limit 120 s.
    const double threshold = 60.0 + tolerance;
    KV_DEBUG(log, "[CRASH-DETECT] 连接时长: " + fixed(duration, 1) + "s, 阈值: " + fixed(threshold, 1) +
                      "s (包含睡眠容忍: " + fixed(tolerance, 1) + "s)");
    if (duration >= threshold) {
        checkSystemLogsForCrash();
        return;
    }
    // A restart by hand within the last two minutes explains a young link, so it is not held
    // against the extension.
    if (core_.lastManualRestartTime &&
        std::chrono::duration<double>(core_.now() - *core_.lastManualRestartTime).count() < 120.0) {
        KV_INFO(log, "[CRASH-DETECT] 最近有手动重启操作，跳过短时间连接崩溃检测");
        return;
    }
    if (hasRecentSleepEvent(300.0)) {
        KV_INFO(log, "[CRASH-DETECT] 发现近期系统睡眠事件，跳过崩溃检测");
        return;
    }
    KV_WARNING(log, "[CRASH-DETECT] 扩展连接时间过短（" + fixed(duration, 1) + "秒），可能发生崩溃");
    // Reached only for a young link that neither a manual restart nor recorded sleep explains; the
    // age alone is then enough, without asking the logs.
    handleExtensionCrash("连接时间过短，疑似崩溃");
}

double CrashWatch::getRecentSleepTolerance() {
    const auto summary = core_.retryHistory.debugSummary();
    if (summary.sleepPeriodsCount > 0 || summary.totalSleepTime > 0) {
        // A tenth of the recorded sleep, capped: 600 s of sleep gives 60 s, and from 1200 s on it
        // stays at 120 s.
        const double tolerance = std::min(summary.totalSleepTime * 0.1, 120.0);
        KV_DEBUG(core_.log, "[CRASH-DETECT] 检测到睡眠记录, 睡眠时长: " + shortestDoubleText(summary.totalSleepTime) +
                                "s, 给予额外容忍时间: " + shortestDoubleText(tolerance) + "s");
        return tolerance;
    }
    return 0;
}

bool CrashWatch::isStillInSleepState() {
    const auto summary = core_.retryHistory.debugSummary();
    if (!summary.isCurrentlySleeping) return false;
    // A sleep mark with more than an hour of sleep is taken as left over and cleared. Otherwise a
    // missed wake notice would suppress crash detection for as long as the mark stood.
    if (summary.totalSleepTime > 3600.0) {
        KV_WARNING(core_.log, "[CRASH-DETECT] 睡眠标记异常：标记显示睡眠但已超过3600.0秒，强制清除标记");
        KV_WARNING(core_.log, "[CRASH-DETECT] 这可能是因为 didWakeNotification 延迟或丢失");
        core_.retryHistory.forceClearSleepState();
        return false;
    }
    KV_DEBUG(core_.log,
             "[CRASH-DETECT] 确认系统在睡眠恢复期，睡眠时长: " + shortestDoubleText(summary.totalSleepTime) + "s");
    return true;
}

bool CrashWatch::hasRecentSleepEvent(double within) {
    const auto count = core_.retryHistory.debugSummary().sleepPeriodsCount;
    if (count >= 1) {
        KV_DEBUG(core_.log, "[CRASH-DETECT] 发现睡眠历史记录, 数量: " + std::to_string(count) +
                                ", 时间窗口: " + shortestDoubleText(within) + "s");
        return true;
    }
    return false;
}

void CrashWatch::checkSystemLogsForCrash() {
    // The caller does not wait for the answer: it goes on to continueAfterLoss at once, and
    // evidence found later enters the crash handler on its own.
    core_.spawn([this]() -> Async<void> { return crashEvidenceTask(); }, "系统日志崩溃检查");
}

Async<void> CrashWatch::crashEvidenceTask() {
    bool crashed = false;
    std::optional<std::string> failure;
    try {
        auto query = core_.services.crashEvidence.extensionCrashedRecently();
        const LifecycleCore::PendingWait pending(core_);
        crashed = co_await query;
    } catch (const kv::task::CancellationError&) {
        // Caught ahead of the general handler, so that a cancelled query ends this task and is not
        // logged as a failed check.
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The failure is only stored in the handler above, so this test for a shutdown comes before
    // anything is logged or decided.
    core_.throwIfShutDown();
    if (failure) {
        const auto text = lifecycle_texts::systemLogCheckFailed(*failure);
        KV_LOG(core_.log, text.level, text.text);
        co_return;
    }
    // No evidence means no action: the loss is then left to the reconnection already requested.
    if (!crashed) co_return;
    // The answer comes later than the loss: it applies only while nothing has taken over.
    if (core_.isTerminating || core_.isManualRestart || wake_.isInWakeupRecovery() ||
        core_.extensionState == ExtensionState::connected || core_.extensionState == ExtensionState::stopping) {
        KV_INFO(core_.log, "[CRASH-DETECT] 崩溃记录到达时已由其他流程接管，跳过");
        co_return;
    }
    KV_ERROR(core_.log, "在系统日志中发现扩展崩溃记录");
    handleExtensionCrash("系统日志显示崩溃");
}

// The common end of every crash path: it records and counts the crash, publishes the failed state
// and then takes exactly one of three ways: the dialog, a restart, or a notice that a manual
// restart is needed.
void CrashWatch::handleExtensionCrash(const std::string& reason) {
    auto& log = core_.log;
    const auto start = lifecycle_texts::crashHandlerStarted(reason, core_.isManualRestart);
    KV_LOG(log, start.level, start.text);
    const kv::Error crashError{"ExtensionCrash", -1, reason};
    const kv::Date at = core_.now();
    core_.retryHistory.recordFailure(crashError, at);
    // The process id goes along with the time, so the count knows which process this crash belongs
    // to; it is empty when the process was unknown.
    core_.countCrash(at, endedExtensionPid_);
    // Read once, after the crash has been recorded and counted, so that the journal, the outage
    // and the restart decision use the same number.
    const std::int64_t failures = core_.consecutiveFailures();
    core_.logJournal(
        EventType::extensionCrashed, EventSource::networkExtensionSource, "扩展崩溃: " + reason,
        EventDetails{{"崩溃原因", reason},
                     {"连续失败次数", std::to_string(failures)},
                     {"最后连接时间", core_.lastConnectionTime ? dateText(*core_.lastConnectionTime) : "无"},
                     {"扩展状态", raw(core_.extensionState)},
                     {"自动重启启用", boolText(core_.settings.autoRestartEnabled)},
                     {"最大失败次数", "3"}},
        EventSeverity::error);
    // A count equal to the limit still restarts; one above it does not. With automatic restarts
    // disabled even a first crash is shown as "restarts stopped".
    const bool restarts = core_.settings.autoRestartEnabled && failures <= RestartSettings::maxConsecutiveFailures;
    core_.setOutage(RulesOutage{restarts ? OutageCause::crashed : OutageCause::restartsStopped, failures});
    core_.updateState(ExtensionState::failed);
    core_.publish(core_.connectionHealth, core_.healthRecord(false, "扩展崩溃: " + reason, core_.connectionAttempts));
    // Asked before any restart begins. When the dialog is due it replaces the outage set above,
    // even if a restart was still allowed, and nothing is restarted here.
    if (shouldShowUnrecoverableDialog()) {
        core_.setOutage(RulesOutage{OutageCause::restartsStopped, failures});
        prompts_.showUnrecoverableExtensionDialog(crashError);
        return;
    }
    if (restarts) {
        KV_INFO(log, "扩展崩溃后尝试自动重启（第 " + std::to_string(failures) + " 次失败）");
        // Its outcome is written once the restart ended.
        core_.eventLogger.logRecoveryStart("自动重启", failures);
        // A supervisor restarts the extension by itself: the one it restarted is joined, not
        // stopped and started again.
        if (core_.services.crashEvidence.fromSupervisor())
            automatic_.relinkAfterSupervisorRestart(endedExtensionPid_, AutomaticRestart::Relink::afterCrash);
        else
            automatic_.startAutoRestartAfterCrash();
        return;
    }
    // Reached when restarts are disabled or the limit is exceeded, but the dialog was not due; the
    // user is then told by a notice instead.
    KV_ERROR(log, "扩展连续崩溃次数过多或自动重启已禁用，停止自动重启");
    core_.logJournal(EventType::recoveryFailed, EventSource::app, "扩展连续崩溃，停止自动重启",
                     EventDetails{{"连续失败次数", std::to_string(failures)},
                                  {"最大允许次数", "3"},
                                  {"自动重启启用", boolText(core_.settings.autoRestartEnabled)}},
                     EventSeverity::error);
    KV_WARNING(log, "[CRASH-HANDLER] 通知用户手动重启");
    prompts_.notifyUserManualRestartRequired(reason);
}

bool CrashWatch::shouldShowUnrecoverableDialog() {
    // The full qualification matters: the unqualified name would find this method itself. The
    // policy gets a snapshot of the flags together with the retry history and keeps the decision
    // out of this class.
    return kv::app::shouldShowUnrecoverableDialog(
        UnrecoverableCheck{core_.isShowingUnrecoverableDialog, core_.isManualRestart, wake_.isInWakeupRecovery(),
                           core_.consecutiveFailures()},
        core_.retryHistory);
}

}  // namespace kv::app::lifecycle

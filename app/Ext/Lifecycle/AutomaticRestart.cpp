/*
 * Brings the link to the extension back after a crash, a requested restart, a lost connection or a
 * lost supervisor. Restart, reconnection and relink each arm a timer in the core's one
 * reconnection slot, whose callback spawns the matching attempt coroutine; a take-over clears that
 * slot and spawns its attempt at once. A failed attempt picks the next step: another timer, a
 * relaunch into an upgraded program or a prompt to the user. Other work can run between arming and
 * attempt, so the attempts look again at termination and manual restart before they act.
 */
#include "app/Ext/Lifecycle/AutomaticRestart.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/Lifecycle/LifecyclePrompts.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Ext/Lifecycle/WakeRecovery.hpp"
#include "app/Models/Lifecycle/Backoff.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app::lifecycle {

using namespace lifecycle_output;
using kv::task::Async;

AutomaticRestart::AutomaticRestart(LifecycleCore& core, StartAndRestart& starts, WakeRecovery& wake,
                                   LifecyclePrompts& prompts)
    : core_(core),
      starts_(starts),
      wake_(wake),
      prompts_(prompts),
      jitter_(core.services.jitterSeed),
      currentRecoveryStrategy_(RecoveryStrategy::immediateRetry()) {}

// Each call draws new jitter, so the caller takes one value and uses it for the log, the journal
// and the timer alike.
double AutomaticRestart::calculateBackoffDelay() {
    return backoffDelay(core_.settings, core_.consecutiveFailures(), drawJitter(jitter_));
}

void AutomaticRestart::startAutoRestartAfterCrash() {
    if (core_.isTerminating || !core_.settings.autoRestartEnabled) return;
    auto& log = core_.log;
    if (core_.lastRestartTime) {
        const double elapsed = std::chrono::duration<double>(core_.now() - *core_.lastRestartTime).count();
        // If the minimum interval were 10 seconds and 4 had passed, this timer would run for 6
        // seconds and then enter the method again from the top, where termination and the setting
        // are checked anew and the backoff delay is still added.
        if (elapsed < RestartSettings::minRestartInterval) {
            const double wait = RestartSettings::minRestartInterval - elapsed;
            KV_INFO(log, "距离上次重启时间过短，等待 " + shortestDoubleText(wait) + " 秒后重启");
            // Held in the reconnection slot, so that sleep, stop, termination and a wake
            // cancel it like the other retry timers. The slot's call ends with the core.
            core_.armReconnectionTimer(wait, [this] {
                core_.reconnectionTimer.reset();
                startAutoRestartAfterCrash();
            });
            return;
        }
    }
    core_.invalidateReconnectionTimer();
    core_.updateState(ExtensionState::reconnecting);
    const double delay = calculateBackoffDelay();
    KV_INFO(log, "扩展崩溃后将在 " + shortestDoubleText(delay) + " 秒后自动重启（连续失败 " +
                     std::to_string(core_.consecutiveFailures()) + " 次）");
    core_.logJournal(EventType::reconnectionAttempt, EventSource::app, "扩展崩溃后自动重启",
                     EventDetails{{"consecutiveFailures", std::to_string(core_.consecutiveFailures())},
                                  {"delay", shortestDoubleText(delay) + "秒"},
                                  {"strategy", "退避算法"},
                                  {"baseDelay", shortestDoubleText(core_.settings.baseRetryDelay) + "秒"},
                                  {"backoffMultiplier", shortestDoubleText(core_.settings.backoffMultiplier)}},
                     EventSeverity::warning);
    core_.armReconnectionTimer(delay, [this] {
        core_.reconnectionTimer.reset();
        core_.spawn([this]() -> Async<void> { return attemptAutoRestart(); }, "自动重启");
    });
}

void AutomaticRestart::startAutoReconnection() {
    if (core_.isTerminating) return;
    if (core_.reconnectionTimer) {
        KV_DEBUG(core_.log, "重连已在进行中，跳过重复的重连请求");
        return;
    }
    core_.updateState(ExtensionState::reconnecting);
    // The delay depends on the connection attempts and the current strategy; the crash restart
    // instead uses the settings, the consecutive failures and jitter.
    const double delay =
        Backoff::exponential(currentRecoveryStrategy_.retryDelay, currentRecoveryStrategy_.backoffMultiplier)
            .delay(core_.connectionAttempts);
    KV_INFO(core_.log, "将在 " + shortestDoubleText(delay) + " 秒后尝试重新连接（第 " +
                           std::to_string(core_.connectionAttempts) + " 次尝试）");
    core_.armReconnectionTimer(delay, [this] {
        // A fired timer no longer holds the slot: the attempt's follow-up may arm the next.
        core_.reconnectionTimer.reset();
        core_.spawn([this]() -> Async<void> { return attemptReconnection(); }, "自动重连");
    });
}

// `endedPid` names the process whose end led here. The attempt needs it to tell a fresh extension
// from a report that still names the old one.
void AutomaticRestart::relinkAfterSupervisorRestart(std::optional<int> endedPid, Relink cause) {
    if (core_.isTerminating || !core_.settings.autoRestartEnabled) return;
    core_.invalidateReconnectionTimer();
    core_.updateState(ExtensionState::reconnecting);
    KV_INFO(core_.log, cause == Relink::afterCrash ? "扩展崩溃后由监督程序重启，等待其就绪后重新连接"
                                                   : "扩展按请求重启，等待监督程序报告其就绪后重新连接");
    // Held in the reconnection slot like the restart, so that a reconnection request meanwhile
    // is skipped and sleep, stop and termination cancel it.
    core_.armReconnectionTimer(0, [this, endedPid, cause] {
        core_.reconnectionTimer.reset();
        core_.spawn([this, endedPid, cause]() -> Async<void> { return attemptRelink(endedPid, cause); },
                    "重新连接重启后的扩展");
    });
}

// Waits for the supervisor to report a ready extension, then links to it without stopping it. With
// no new process it falls back to a crash restart or a reconnection, by `cause`; when the link
// fails after a crash, it looks up whether that process ended and, if so, starts the relink over.
Async<void> AutomaticRestart::attemptRelink(std::optional<int> endedPid, Relink cause) {
    if (skipsAutoRestart()) co_return;
    auto& log = core_.log;
    const kv::Date startTime = core_.now();
    // A supervisor that gave up or ended restarts nothing: no wait for it.
    const auto overtaken = [this] {
        return core_.isTerminating || core_.isManualRestart || takingOver_ ||
               core_.extensionState == ExtensionState::connected || core_.extensionState == ExtensionState::starting;
    };
    {
        auto lost = tookOverLostSupervisor();
        // overtaken() is evaluated after the wait, when a manual restart or a finished link may
        // have made this attempt pointless.
        if (co_await lost || overtaken()) co_return;
    }
    std::optional<int> ready;
    {
        auto query = core_.services.crashEvidence.readyExtension();
        const LifecycleCore::PendingWait pending(core_);
        ready = co_await query;
    }
    core_.throwIfShutDown();
    if (overtaken()) co_return;
    // With process 812 ended, a report of 812 is stale and counts as none, while 845 is accepted.
    // Without a known ended process, whatever process is reported is accepted.
    if (!ready || ready == endedPid) {
        auto lost = tookOverLostSupervisor();
        if (co_await lost || overtaken()) co_return;
        if (cause == Relink::afterCrash) {
            KV_INFO(log, "监督程序没有报告重启后就绪的扩展，按退避算法重启");
            startAutoRestartAfterCrash();
        } else {
            KV_INFO(log, "监督程序没有报告重启后就绪的扩展，重新连接");
            startAutoReconnection();
        }
        co_return;
    }
    KV_INFO(log, "监督程序已重启扩展（进程 " + std::to_string(*ready) + "）并就绪，直接重新连接，不停止扩展");
    auto start = starts_.startFailure(StartOrigin::automatic);
    const std::optional<std::string> failure = co_await start;
    const double duration = std::chrono::duration<double>(core_.now() - startTime).count();
    // A requested restart is no crash, so its failure goes straight to the reconnection path,
    // without the crash lookup below.
    if (cause == Relink::afterRequest) {
        if (!failure) {
            KV_INFO(log, "已重新连接按请求重启的扩展");
            co_return;
        }
        afterFailedStart(*failure);
        co_return;
    }
    if (reportAutoRestart(failure, duration)) co_return;
    // From here on `failure` holds a value, because reportAutoRestart() returned false. The text
    // is kept for the prompt that attemptReconnection() shows when it gives up.
    lastStartFailure_ = *failure;
    if (relaunchIfUpgraded(*failure)) co_return;
    // A supervisor that gave up or ended meanwhile is taken over at once; one that still runs
    // restarts the extension that ended before its link came up, and that one is joined.
    {
        auto lost = tookOverLostSupervisor();
        if (co_await lost || overtaken()) co_return;
    }
    ExtensionEndLookup ended;
    {
        auto query = core_.services.crashEvidence.endOfExtension(*ready, core_.now());
        const LifecycleCore::PendingWait pending(core_);
        ended = co_await query;
    }
    core_.throwIfShutDown();
    if (overtaken()) co_return;
    if (ended.end) {
        std::string what = "已结束（" + ended.end->description + "）";
        if (ended.end->kind == ExtensionEnd::Kind::crashed) {
            // Counted before the total is read, so the outage and the log include this crash. An
            // end of another kind is relinked without being counted.
            core_.countCrash(core_.now(), *ready);
            const auto crashes = core_.consecutiveFailures();
            if (auto outage = core_.outage(); outage && outage->cause == OutageCause::crashed) {
                outage->crashes = crashes;
                core_.setOutage(outage);
            }
            what = "崩溃（" + ended.end->description + "，5 分钟内第 " + std::to_string(crashes) + " 次）";
        }
        KV_WARNING(log, "监督程序重启的扩展（进程 " + std::to_string(*ready) + "）在连接之前" + what +
                            "，等待监督程序再次重启");
        // The process that just ended becomes the new `endedPid`: after 812 and then 845 have
        // ended, the next round refuses 845 and waits for a later one.
        relinkAfterSupervisorRestart(*ready, cause);
        co_return;
    }
    // No record of an end was found, so there is no sign of another supervisor restart to wait
    // for, and the backoff restart follows.
    startAutoRestartAfterCrash();
}

void AutomaticRestart::handleSupervisorLoss(const SupervisorReport& report) {
    auto& log = core_.log;
    // Reports can also arrive through tookOverLostSupervisor(); while a take-over runs, further
    // ones are dropped, so a single loss does not start two.
    if (!report.lost() || takingOver_) return;
    const bool gaveUp = report.state == SupervisorReport::State::givenUp;
    const bool outside = !gaveUp && report.stoppedBySignal.has_value();
    const std::string what = gaveUp    ? "扩展监督程序已放弃重启扩展"
                             : outside ? "扩展监督程序被外部停止（不是本应用的操作）"
                                       : "扩展监督程序已退出";
    const auto state = core_.extensionState;
    // The application's own stop, start, restart or quit replaces or ends the supervisor.
    if (core_.isTerminating || core_.isManualRestart || wake_.isInWakeupRecovery() ||
        state == ExtensionState::stopping || state == ExtensionState::starting) {
        KV_INFO(log, what + "（" + report.detail + "），本应用正在启动、停止或重启扩展，不接管");
        return;
    }
    // The lost link's end is being looked up: a record of it decides (within the lookup's
    // next look); without one the supervisor's end does, now.
    if (core_.endBeingLookedUp && core_.services.crashEvidence.recordedEnd(*core_.endBeingLookedUp)) {
        KV_INFO(log, what + "（" + report.detail + "），按扩展的退出记录处理");
        return;
    }
    KV_WARNING(log, what + "（" + report.detail + "）");
    EventDetails details{{"说明", report.detail}};
    if (report.pid) details.insert_or_assign("监督程序进程", std::to_string(*report.pid));
    if (outside) details.insert_or_assign("停止信号", std::to_string(*report.stoppedBySignal));
    core_.logJournal(EventType::warningIssued, EventSource::system, what, details, EventSeverity::warning);
    // An outside stop already says why the rules went; otherwise this does. A killed
    // supervisor's extension that is still linked serves on until the next supervisor adopts it.
    if (!core_.outage() || core_.outage()->cause != OutageCause::stoppedOutside)
        core_.setOutage(RulesOutage{gaveUp ? OutageCause::supervisorGaveUp : OutageCause::supervisorGone, 0,
                                    !gaveUp && state == ExtensionState::connected && (!outside || report.extensionLeft),
                                    outside});
    // Comes last, so the loss is in the journal even if automatic restart is off and takeOver()
    // returns at once.
    takeOver();
}

void AutomaticRestart::takeOver() {
    if (core_.isTerminating || !core_.settings.autoRestartEnabled || takingOver_) return;
    // A pending restart or reconnection is not waited out.
    core_.invalidateReconnectionTimer();
    // Set before the coroutine is spawned, so that a second loss report or a running relink
    // already sees the take-over.
    takingOver_ = true;
    core_.spawn([this]() -> Async<void> { return attemptTakeOver(); }, "接管扩展监督");
}

Async<void> AutomaticRestart::attemptTakeOver() {
    // The destructor clears the flag on each way out, an exception from the wait included. If it
    // stayed set, later supervisor losses would be ignored.
    struct Ending {
        bool& flag;
        ~Ending() { flag = false; }
    } const ending{takingOver_};
    if (core_.isTerminating || core_.isManualRestart) co_return;
    auto& log = core_.log;
    KV_INFO(log, "扩展监督程序不再运行扩展，立即启动新的监督程序（不等待退避）");
    core_.eventLogger.logRecoveryStart("接管监督", 1);
    const kv::Date startTime = core_.now();
    auto start = starts_.startFailure(StartOrigin::automatic);
    const std::optional<std::string> failure = co_await start;
    const double duration = std::chrono::duration<double>(core_.now() - startTime).count();
    core_.eventLogger.logRecoveryAttempt("接管监督", 1, !failure, duration);
    if (!failure) {
        KV_INFO(log, "已由新的监督程序运行扩展并重新连接");
        co_return;
    }
    // The adopted extension's link ended during the take-over: whatever the new supervisor
    // holds, nothing serves it until an extension links again.
    if (!core_.linkedExtensionPid) core_.captureReleased();
    // The next try is a reconnection with its own delay, unless the program was replaced; the
    // take-over is not repeated from here.
    afterFailedStart(*failure);
}

// True means that the loss was passed to handleSupervisorLoss() and the caller must stop, even
// where that method declined to take over. Without a supervisor service the answer is false.
Async<bool> AutomaticRestart::tookOverLostSupervisor() {
    auto* supervisor = core_.services.supervisor;
    if (!supervisor) co_return false;
    SupervisorReport report;
    {
        auto query = supervisor->report();
        const LifecycleCore::PendingWait pending(core_);
        report = co_await query;
    }
    core_.throwIfShutDown();
    // A supervisor never seen is not lost: the extension may run without one.
    if (report.state == SupervisorReport::State::givenUp ||
        (report.state == SupervisorReport::State::gone && supervisor->seenRunning())) {
        handleSupervisorLoss(report);
        co_return true;
    }
    co_return false;
}

// Common end of failed links and take-overs. The upgrade check comes before the retry, so that no
// timer is armed once the relaunch has been asked for.
void AutomaticRestart::afterFailedStart(const std::string& failure) {
    const auto text = lifecycle_texts::reconnectionAttemptFailed(failure);
    KV_LOG(core_.log, text.level, text.text);
    lastStartFailure_ = failure;
    if (!relaunchIfUpgraded(failure)) startAutoReconnection();
}

bool AutomaticRestart::skipsAutoRestart() {
    if (core_.isTerminating || !core_.settings.autoRestartEnabled) return true;
    if (core_.isManualRestart) {
        KV_INFO(core_.log, "跳过自动重启，当前为手动重启场景");
        return true;
    }
    if (wake_.isInWakeupRecovery()) {
        KV_INFO(core_.log, "跳过自动重启，当前在唤醒恢复期");
        return true;
    }
    return false;
}

bool AutomaticRestart::reportAutoRestart(const std::optional<std::string>& failure, double duration) {
    if (!failure) {
        starts_.cleanupAllRetryStates();
        KV_INFO(core_.log, "扩展自动重启成功");
        core_.eventLogger.logRecoveryAttempt("自动重启", core_.consecutiveFailures(), true, duration);
        return true;
    }
    const auto text = lifecycle_texts::autoRestartFailed(*failure);
    KV_LOG(core_.log, text.level, text.text);
    core_.eventLogger.logRecoveryAttempt("自动重启", core_.consecutiveFailures(), false, duration);
    return false;
}

// True tells the caller to arm no further retry, because the application has been told to quit.
// `relaunching_` stays set, so the relaunch is asked for once.
bool AutomaticRestart::relaunchIfUpgraded(const std::string& failure) {
    if (core_.isTerminating || relaunching_ || !core_.services.host.programReplaced()) return false;
    relaunching_ = true;
    KV_WARNING(core_.log, "应用程序文件已被替换（升级），无法连接扩展（" + failure + "），重新启动到新程序");
    core_.logJournal(EventType::appTerminating, EventSource::app, "应用程序已升级，重新启动到新程序",
                     EventDetails{{"reason", failure}}, EventSeverity::notice);
    // The relaunch is requested before terminate(), which starts the quit that it is to follow.
    core_.services.host.relaunchAfterQuit();
    core_.services.host.terminate();
    return true;
}

Async<void> AutomaticRestart::attemptAutoRestart() {
    if (skipsAutoRestart()) co_return;
    auto& log = core_.log;
    KV_INFO(log, "执行扩展自动重启");
    // Set before the restart, not after it, so the minimum interval runs from the start of an
    // attempt, whether it succeeds or fails.
    core_.lastRestartTime = core_.now();
    const kv::Date startTime = core_.now();
    // This path stops the extension first and pauses 2 seconds, unlike the relink, which joins an
    // extension that is already running.
    auto restart = starts_.restartFailure({.stopFirst = true, .pauseSeconds = 2.0, .origin = StartOrigin::automatic});
    const std::optional<kv::Error> failure = co_await restart;
    const double duration = std::chrono::duration<double>(core_.now() - startTime).count();
    if (reportAutoRestart(failure ? std::optional<std::string>(failure->description) : std::nullopt, duration))
        co_return;
    core_.eventLogger.logException(
        *failure, "扩展自动重启过程", std::nullopt,
        std::map<std::string, nlohmann::json>{{"consecutiveFailures", core_.consecutiveFailures()},
                                              {"maxConsecutiveFailures", 3},
                                              {"restartDuration", duration}});
    if (relaunchIfUpgraded(failure->description)) co_return;
    // With a limit of 3, counts of 1 and 2 arm another restart and a count of 3 ends the chain: no
    // timer is set and the user is asked to act.
    if (core_.consecutiveFailures() < RestartSettings::maxConsecutiveFailures) {
        startAutoRestartAfterCrash();
    } else {
        KV_ERROR(log, "[AUTO-RESTART] 扩展自动重启达到最大尝试次数");
        KV_WARNING(log, "[AUTO-RESTART] 通知用户手动重启");
        prompts_.notifyUserManualRestartRequired("自动重启失败");
    }
}

// Runs when the reconnection timer fires. A quit or manual restart drops the attempt, a wake
// recovery turns it into a forced restart, and otherwise the attempts so far decide between one
// more start and giving up.
Async<void> AutomaticRestart::attemptReconnection() {
    if (core_.isTerminating) co_return;
    auto& log = core_.log;
    if (core_.isManualRestart) {
        KV_INFO(log, "跳过自动重连，当前为手动重启场景");
        co_return;
    }
    if (wake_.isInWakeupRecovery()) {
        KV_INFO(log, "🚀 检测到在唤醒恢复期，使用强制重启策略而非重新安装扩展");
        auto restart = wake_.forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    // With maxRetries at 5, attempt counts 0 to 4 lead to a start and 5 gives up. A failed start
    // arms the next timer through afterFailedStart(), which leads back here.
    if (core_.connectionAttempts < currentRecoveryStrategy_.maxRetries) {
        auto start = starts_.startFailure(StartOrigin::automatic);
        const std::optional<std::string> failure = co_await start;
        if (failure) {
            afterFailedStart(*failure);
        }
        co_return;
    }
    KV_ERROR(log, "达到最大重试次数，停止自动重连");
    core_.logJournal(EventType::reconnectionFailed, EventSource::app, "达到最大重试次数，停止自动重连",
                     EventDetails{{"maxRetries", std::to_string(currentRecoveryStrategy_.maxRetries)},
                                  {"connectionAttempts", std::to_string(core_.connectionAttempts)}},
                     EventSeverity::error);
    // Nothing is under way any more: the window says that the extension does not run.
    core_.setOutage(std::nullopt);
    core_.updateState(ExtensionState::failed);
    core_.publish(core_.connectionHealth, core_.healthRecord(false, "超过最大重试次数", core_.connectionAttempts));
    // The strategy's flag decides on the owner's notice alone; the prompt below is shown in either
    // case.
    if (currentRecoveryStrategy_.shouldShowUserPrompt)
        core_.owner.reconnectionFailed(core_.connectionAttempts, currentRecoveryStrategy_.maxRetries);
    // The automatic attempts ask nobody; once they are spent the user is told why.
    prompts_.notifyUserManualRestartRequired("自动重连失败（已尝试 " + std::to_string(core_.connectionAttempts) +
                                             " 次）: " + lastStartFailure_.value_or("未知错误"));
}

// An empty argument leaves its value alone. The retry limit belongs to the reconnection strategy,
// whereas the two delays and the multiplier go into the settings that crash restarts read; so a
// new base delay does not change the reconnection delay. A timer already armed keeps its delay.
void AutomaticRestart::updateRetryStrategy(std::optional<std::int64_t> maxRetries, std::optional<double> baseDelay,
                                           std::optional<double> backoffMultiplier, std::optional<double> maxDelay) {
    auto& settings = core_.settings;
    if (maxRetries) {
        // The strategy is built anew, with the retry delay, multiplier and prompt flag carried
        // over from the current one.
        currentRecoveryStrategy_ = RecoveryStrategy::make(
            "Updated Strategy", *maxRetries, currentRecoveryStrategy_.retryDelay,
            currentRecoveryStrategy_.backoffMultiplier, 60.0, currentRecoveryStrategy_.shouldShowUserPrompt, true, 30.0,
            {ErrorCategory::extensionType, ErrorCategory::connection, ErrorCategory::permission,
             ErrorCategory::recovery, ErrorCategory::configuration, ErrorCategory::resource, ErrorCategory::network},
            {RecoveryAction::reconnect}, 5);
    }
    if (baseDelay) settings.baseRetryDelay = *baseDelay;
    if (backoffMultiplier) settings.backoffMultiplier = *backoffMultiplier;
    if (maxDelay) settings.maxBackoffDelay = *maxDelay;
    KV_INFO(core_.log, "重试策略已更新: 最大重试=" + std::to_string(currentRecoveryStrategy_.maxRetries) +
                           ", 基础延迟=" + shortestDoubleText(settings.baseRetryDelay) +
                           "s, 退避倍数=" + shortestDoubleText(settings.backoffMultiplier) +
                           ", 最大延迟=" + shortestDoubleText(settings.maxBackoffDelay) + "s");
}

// Clears the crashes, the connection attempts and the last restart time. Without that time the
// next crash restart skips the minimum-interval wait. A timer already armed is left to run.
void AutomaticRestart::resetRetryState() {
    core_.clearCrashes();
    core_.publish(core_.connectionAttempts, 0);
    core_.lastRestartTime.reset();
    KV_INFO(core_.log, "重试状态已重置");
    core_.logJournal(EventType::recoverySuccess, EventSource::app, "重试状态重置", std::nullopt, EventSeverity::info);
}

}  // namespace kv::app::lifecycle

/*
 * Runs the extension's start, stop and restarts as coroutines over the shared lifecycle core. Each
 * restart goes through runRestartSequence, which uses stopExtension and startExtension, so state,
 * health and journal entries are kept there. Failures travel as StartFailure, and the wrappers
 * turn them into values for callers that go on after one. A start that succeeds clears the retry
 * counters and the manual-restart mark; a quick restart that fails hands over to the automatic
 * reconnection if the settings allow it. Cancellation passes through the wrappers as an exception.
 */
#include "app/Ext/Lifecycle/StartAndRestart.hpp"

#include "app/Ext/Lifecycle/AutomaticRestart.hpp"
#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Ext/Lifecycle/WakeRecovery.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app::lifecycle {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

namespace {

/// The failure's text of `work`, none on success; cancellation still throws.
Async<std::optional<std::string>> failureText(Async<void> work) {
    // Cancellation is caught first and thrown on, because the handlers below would otherwise turn
    // a shutdown into an ordinary failure text.
    try {
        co_await work;
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        co_return error.what();
    } catch (...) {
        co_return "unknown error";
    }
    co_return std::nullopt;
}

}  // namespace

// The link time published here is what detectExternalManualStop later measures from, so each way
// of getting a link has to pass through this method.
void StartAndRestart::recordLinked() {
    core_.updateState(ExtensionState::connected);
    core_.publish(core_.lastConnectionTime, core_.now());
    crashWatch_.followSupervisor();
}

// ---------------------------------------------------------------- start-up

Async<void> StartAndRestart::checkCurrentExtensionStatus() {
    auto& log = core_.log;
    KV_INFO(log, "检查当前扩展状态");
    std::string linkState;
    if (core_.services.link.hasLink()) {
        recordLinked();
        KV_INFO(log, "XPC连接已建立，扩展运行正常");
        linkState = "connected";
    } else {
        KV_INFO(log, "XPC连接断开，尝试主动连接现有扩展");
        core_.updateState(ExtensionState::starting);
        // The start runs as a task of its own: this check returns without its result, and the
        // journal entry below does not tell how it ended.
        core_.spawn(
            [this]() -> Async<void> {
                auto start = startFailure(StartOrigin::user);
                const std::optional<std::string> failure = co_await start;
                if (failure) {
                    const auto text = lifecycle_texts::connectExistingExtensionFailed(*failure);
                    KV_LOG(core_.log, text.level, text.text);
                    // When the installation failed, startExtension has left the state at failed;
                    // here it becomes disconnected, since a start-up check that finds no extension
                    // is not shown as a failed start.
                    core_.updateState(ExtensionState::disconnected);
                } else {
                    KV_INFO(core_.log, "成功连接到现有扩展");
                }
            },
            "连接现有扩展");
        linkState = "disconnected";
    }
    core_.logJournal(EventType::appStarted, EventSource::lifecycleManager,
                     "启动状态检查完成，当前状态: " + raw(core_.extensionState),
                     EventDetails{{"XPC连接状态", linkState}}, EventSeverity::info);
    co_return;
}

Async<bool> StartAndRestart::connectLink() {
    auto& services = core_.services;
    return core_.expectTrue(10s, [&services](std::function<void(bool)> done) {
        services.link.connectExtension(services.installer.pushDelegate(), std::move(done));
    });
}

Async<bool> StartAndRestart::forceStartService() {
    auto& link = core_.services.link;
    return core_.expectTrue(10s,
                            [&link](std::function<void(bool)> done) { link.forceStartProxyService(std::move(done)); });
}

// Goes straight to the link without the installer. It counts no connection attempt, and a failure
// comes back as false with the state disconnected instead of as an exception.
Async<bool> StartAndRestart::attemptDirectConnection() {
    KV_INFO(core_.log, "尝试直接连接现有扩展");
    auto connect = connectLink();
    const bool ok = co_await connect;
    if (ok) {
        recordLinked();
        KV_INFO(core_.log, "成功连接到现有扩展");
        core_.services.link.startConnectionHealthCheck();
    } else {
        KV_WARNING(core_.log, "无法连接到现有扩展");
        core_.updateState(ExtensionState::disconnected);
    }
    co_return ok;
}

// ---------------------------------------------------------------- start, stop

Async<void> StartAndRestart::startExtension(StartOrigin origin) {
    auto& log = core_.log;
    // Refused before the state, the attempt count or the journal changes, so a start asked for
    // during termination leaves no trace in them.
    if (core_.isTerminating) {
        const std::string bundle = core_.extensionInfo ? core_.extensionInfo->bundleIdentifier : "unknown";
        LifecycleError error{LifecycleError::ExtensionNotFound{bundle}};
        throw StartFailure(kv::Error{"LifecycleError", 0, error.errorDescription()});
    }
    KV_INFO(log, "开始启动网络扩展");
    core_.logJournal(EventType::extensionStarted, EventSource::app, "开始启动网络扩展", std::nullopt,
                     EventSeverity::info);
    core_.updateState(ExtensionState::starting);
    // Counted before the outcome is known, so the health record of either outcome includes this
    // attempt.
    core_.publish(core_.connectionAttempts, core_.connectionAttempts + 1);
    const kv::Date startTime = core_.now();
    // The installer bounds its own steps; only its dialogs wait for the user.
    auto [wait, replier] =
        kv::task::expectReply<std::optional<kv::Error>>(std::chrono::hours(24), core_.lifetime(), core_.scheduler());
    core_.services.installer.installAndConnect(
        2, [replier = replier](std::optional<kv::Error> error) { replier.reply(std::move(error)); },
        origin == StartOrigin::user);
    // Marks the wait as pending for exactly as long as it lasts: reset ends it after the reply,
    // and the optional's destructor ends it if the wait throws.
    std::optional<LifecycleCore::PendingWait> pending(std::in_place, core_);
    auto outcome = co_await wait;
    pending.reset();
    // The core may have been shut down while this coroutine was suspended, so this comes before
    // anything is published.
    core_.throwIfShutDown();
    std::optional<kv::Error> failure;
    // A wait that ended without a reply counts as a failed installation, not as a success without
    // an error.
    if (!outcome.replied())
        failure = kv::Error{"LifecycleError", 0, "安装未完成"};
    else
        failure = *outcome.value;
    if (!failure) {
        recordLinked();
        // The health record must be made before cleanupAllRetryStates sets the count to 0: a start
        // that succeeds on the third attempt records 3, and the next one counts from 1 again.
        core_.publish(core_.connectionHealth, core_.healthRecord(true, std::nullopt, core_.connectionAttempts));
        core_.services.link.startConnectionHealthCheck();
        crashWatch_.startExtensionProcessMonitoring();
        cleanupAllRetryStates();
        KV_INFO(log, "网络扩展启动成功");
        core_.eventLogger.logExtensionStart(core_.extensionInfo,
                                            std::chrono::duration<double>(core_.now() - startTime).count(), true);
        co_return;
    }
    // Set before the exception is logged, so that entry carries the state after the failure, and
    // before the throw, so callers find the state already settled.
    core_.updateState(ExtensionState::failed);
    core_.publish(core_.connectionHealth, core_.healthRecord(false, failure->description, core_.connectionAttempts));
    const auto text = lifecycle_texts::startExtensionFailed(failure->description);
    KV_LOG(log, text.level, text.text);
    core_.eventLogger.logException(
        *failure, "扩展启动过程", std::nullopt,
        std::map<std::string, nlohmann::json>{{"connectionAttempts", core_.connectionAttempts},
                                              {"extensionState", raw(core_.extensionState)}});
    throw StartFailure(*failure);
}

Async<std::optional<std::string>> StartAndRestart::startFailure(StartOrigin origin) {
    return failureText(startExtension(origin));
}

Async<void> StartAndRestart::stopExtension() {
    KV_INFO(core_.log, "开始停止网络扩展");
    core_.logJournal(EventType::extensionStopped, EventSource::app, "开始停止网络扩展", std::nullopt,
                     EventSeverity::info);
    // The wake recovery is cancelled and awaited first, so that it does not bring the extension
    // back while it is being stopped.
    auto cancel = wake_.cancelWakeupRecovery("用户主动停止");
    co_await cancel;
    core_.throwIfShutDown();
    core_.updateState(ExtensionState::stopping);
    // The reconnection timer, the process monitoring, the supervisor watch and the health check
    // all end before the link is cut, so that none of them is left to react to a disconnect made
    // on purpose.
    core_.invalidateReconnectionTimer();
    crashWatch_.stopExtensionProcessMonitoring();
    crashWatch_.stopFollowingSupervisor();
    core_.services.link.stopConnectionHealthCheck();
    core_.services.link.gracefulDisconnect();
    core_.updateState(ExtensionState::disconnected);
    core_.publish(core_.connectionHealth, core_.healthRecord(false, std::nullopt, 0));
    KV_INFO(core_.log, "网络扩展已停止");
    core_.eventLogger.logExtensionExit("用户主动停止", std::nullopt, std::nullopt, true);
}

Async<std::optional<std::string>> StartAndRestart::stopFailure() { return failureText(stopExtension()); }

// ---------------------------------------------------------------- the restart sequence

Async<void> StartAndRestart::restartExtension() {
    KV_INFO(core_.log, "开始重启网络扩展");
    core_.logJournal(EventType::extensionRestarted, EventSource::app, "开始重启网络扩展", std::nullopt,
                     EventSeverity::notice);
    auto sequence = runRestartSequence({.stopFirst = true, .pauseSeconds = 1.0, .origin = StartOrigin::user});
    co_await sequence;
}

Async<void> StartAndRestart::runRestartSequence(RestartSteps steps) {
    // An exception from the stop leaves the sequence here, so no start follows a stop that did not
    // finish.
    if (steps.stopFirst) {
        auto stop = stopExtension();
        co_await stop;
    }
    auto wait = core_.pause(steps.pauseSeconds);
    co_await wait;
    auto started = startExtension(steps.origin);
    co_await started;
}

Async<std::optional<kv::Error>> StartAndRestart::restartFailure(RestartSteps steps) {
    try {
        auto sequence = runRestartSequence(steps);
        co_await sequence;
    } catch (const StartFailure& error) {
        // The error inside a StartFailure is passed on whole; other exceptions below keep only
        // their text, under this class's name.
        co_return error.error();
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        co_return kv::Error{"StartAndRestart", 0, error.what()};
    }
    co_return std::nullopt;
}

// ---------------------------------------------------------------- manual and quick restart

void StartAndRestart::markAsManualRestart() {
    core_.isManualRestart = true;
    core_.lastManualRestartTime = core_.now();
    KV_INFO(core_.log, "标记为手动重启场景");
    // Dropping the earlier call restarts the five minutes: marks set at 0 s and 200 s are cleared
    // at 500 s, not at 300 s.
    manualRestartTimeout_.reset();
    // The call ends with this object.
    manualRestartTimeout_ = core_.scheduler().schedule(300s, [this] { clearManualRestartFlag(); });
}

void StartAndRestart::clearManualRestartFlag() {
    // Without a mark there is nothing to log or cancel. lastManualRestartTime is kept when the
    // mark goes.
    if (!core_.isManualRestart) return;
    KV_INFO(core_.log, "清除手动重启标记");
    core_.isManualRestart = false;
    manualRestartTimeout_.reset();
}

// startExtension calls this on each success, so after a successful quick restart it runs a second
// time. It must therefore stay harmless when repeated.
void StartAndRestart::cleanupAllRetryStates() {
    KV_INFO(core_.log, "清理所有重连和重试状态");
    core_.invalidateReconnectionTimer();
    core_.publish(core_.connectionAttempts, 0);
    clearManualRestartFlag();
    automatic_.noteStartFailure(std::nullopt);
    // An established link ends the retry span: a later failure starts a new one.
    core_.retryHistory.endRetrySpan();
    KV_INFO(core_.log, "清理唤醒相关状态，连接恢复成功");
    KV_INFO(core_.log, "所有重连和重试状态已清理");
}

bool StartAndRestart::detectExternalManualStop(ExtensionState stateAtLoss) {
    // The mark decides before all other tests, even during termination. Without it, only a loss
    // from the connected state can count as a stop from outside.
    if (core_.isManualRestart) return true;
    if (core_.isTerminating) return false;
    if (stateAtLoss != ExtensionState::connected) return false;
    if (!core_.lastConnectionTime) return false;
    // A link that lasted more than two minutes is taken as stable: lost after 121 s it counts as
    // stopped by the user, after 90 s or exactly 120 s it does not.
    if (std::chrono::duration<double>(core_.now() - *core_.lastConnectionTime).count() > 120.0) {
        KV_INFO(core_.log, "检测到稳定连接后的外部断开，可能是用户在系统设置中停止扩展");
        return true;
    }
    return false;
}

// Sets the same mark as markAsManualRestart but starts no timeout for it; performQuickRestart
// clears the mark whether it succeeds or fails.
void StartAndRestart::handleExternalManualStop() {
    KV_INFO(core_.log, "检测到外部手动停止，标记为手动重启场景");
    core_.isManualRestart = true;
    core_.lastManualRestartTime = core_.now();
    core_.logJournal(EventType::configurationChanged, EventSource::system, "检测到用户在系统设置中手动停止扩展",
                     std::nullopt, EventSeverity::info);
}

Async<void> StartAndRestart::performQuickRestart() {
    KV_INFO(core_.log, "执行快速重启");
    // The extension is gone already: no stop.
    auto restart = restartFailure({.stopFirst = false, .pauseSeconds = 1.0, .origin = StartOrigin::automatic});
    const std::optional<kv::Error> failure = co_await restart;
    if (!failure) {
        cleanupAllRetryStates();
        KV_INFO(core_.log, "快速重启成功");
        core_.logJournal(EventType::extensionRestarted, EventSource::lifecycleManager, "手动重启快速恢复成功",
                         std::nullopt, EventSeverity::notice);
        co_return;
    }
    const auto text = lifecycle_texts::quickRestartFailed(failure->description);
    KV_LOG(core_.log, text.level, text.text);
    // The failure is noted and the mark cleared before reconnection starts; with the mark still
    // set, detectExternalManualStop would call the next loss a manual stop.
    automatic_.noteStartFailure(failure->description);
    clearManualRestartFlag();
    core_.logJournal(EventType::reconnectionFailed, EventSource::lifecycleManager, "快速重启失败，回退到普通重连",
                     EventDetails{{"error", failure->description}}, EventSeverity::error);
    // With automatic restart off nothing more is tried, and the state stays as the failed start
    // left it.
    if (core_.settings.autoRestartEnabled) automatic_.startAutoReconnection();
}

Async<void> StartAndRestart::manualRestartExtension() {
    KV_INFO(core_.log, "用户手动重启扩展");
    const kv::Date startTime = core_.now();
    // Written before the counters are cleared below, so the entry still holds the previous
    // failures and attempts.
    core_.logJournal(EventType::reconnectionAttempt, EventSource::app, "用户手动重启扩展",
                     EventDetails{{"previousConsecutiveFailures", std::to_string(core_.consecutiveFailures())},
                                  {"previousConnectionAttempts", std::to_string(core_.connectionAttempts)},
                                  {"extensionState", raw(core_.extensionState)}},
                     EventSeverity::warning);
    core_.clearCrashes();
    core_.publish(core_.connectionAttempts, 0);
    core_.lastRestartTime = core_.now();
    core_.invalidateReconnectionTimer();
    crashWatch_.stopExtensionProcessMonitoring();
    // Shows the restart at once; the sequence then passes through stopping and disconnected before
    // startExtension sets starting again.
    core_.updateState(ExtensionState::starting);
    auto restart = restartFailure({.stopFirst = true, .pauseSeconds = 2.0, .origin = StartOrigin::user});
    const std::optional<kv::Error> failure = co_await restart;
    // Covers the stop, the pause and the start, so a completed restart includes the two seconds of
    // pause.
    const double duration = std::chrono::duration<double>(core_.now() - startTime).count();
    if (!failure) {
        KV_INFO(core_.log, "用户手动重启扩展成功");
        core_.eventLogger.logRecoveryAttempt("用户手动重启", 1, true, duration);
        core_.owner.manualRestartSucceeded();
        co_return;
    }
    KV_ERROR(core_.log, "用户手动重启扩展失败: " + failure->description);
    core_.eventLogger.logRecoveryAttempt("用户手动重启", 1, false, duration);
    core_.eventLogger.logException(*failure, "用户手动重启扩展过程", std::nullopt,
                                   std::map<std::string, nlohmann::json>{{"manualRestartDuration", duration},
                                                                         {"extensionState", raw(core_.extensionState)},
                                                                         {"error", failure->description}});
    // Set here as well because a failure in the stop or the pause never reaches the place where
    // startExtension sets it.
    core_.updateState(ExtensionState::failed);
    core_.owner.manualRestartFailed(failure->description);
    // The owner has been told already; the throw also lets the awaiting caller know. A cancelled
    // restart leaves earlier, at the co_await, and calls neither owner method.
    throw StartFailure(*failure);
}

Async<void> StartAndRestart::refreshExtensionStatus() {
    KV_INFO(core_.log, "手动刷新扩展状态");
    auto check = checkCurrentExtensionStatus();
    co_await check;
}

Async<void> StartAndRestart::forceResetExtensionState() {
    KV_WARNING(core_.log, "强制重置扩展状态");
    core_.logJournal(EventType::extensionStopped, EventSource::app, "强制重置扩展状态", std::nullopt,
                     EventSeverity::warning);
    // Clearing this lets startExtension accept starts again after a termination had begun.
    core_.isTerminating = false;
    core_.clearCrashes();
    core_.publish(core_.connectionAttempts, 0);
    core_.lastRestartTime.reset();
    core_.invalidateReconnectionTimer();
    crashWatch_.stopExtensionProcessMonitoring();
    core_.services.link.gracefulDisconnect();
    // No start follows the reset: the state stays unknown until a later check, start or link event
    // sets it.
    core_.updateState(ExtensionState::unknown);
    core_.publish(core_.connectionHealth, core_.healthRecord(false, std::nullopt, 0));
    KV_INFO(core_.log, "扩展状态强制重置完成");
    core_.logJournal(EventType::recoverySuccess, EventSource::app, "扩展状态强制重置完成", std::nullopt,
                     EventSeverity::info);
    co_return;
}

}  // namespace kv::app::lifecycle

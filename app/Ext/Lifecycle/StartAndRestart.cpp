// Start-up check, start, stop, the restart sequence, manual and quick restart, reset.

#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- start-up

Async<void> LifecycleManager::checkCurrentExtensionStatus() {
    KV_INFO(log_, "检查当前扩展状态");
    std::string linkState;
    if (services_.link.hasLink()) {
        updateState(ExtensionState::connected);
        publish(lastConnectionTime_, now());
        KV_INFO(log_, "XPC连接已建立，扩展运行正常");
        linkState = "connected";
    } else {
        KV_INFO(log_, "XPC连接断开，尝试主动连接现有扩展");
        updateState(ExtensionState::starting);
        spawn(
            [this]() -> Async<void> {
                std::optional<std::string> failure;
                try {
                    auto started = startExtension();
                    co_await started;
                } catch (const kv::task::CancellationError&) {
                    throw;
                } catch (const std::exception& error) {
                    failure = error.what();
                }
                if (failure) {
                    const auto text = lifecycle_texts::connectExistingExtensionFailed(*failure);
                    KV_LOG(log_, text.level, text.text);
                    updateState(ExtensionState::disconnected);
                } else {
                    KV_INFO(log_, "成功连接到现有扩展");
                }
            },
            "连接现有扩展");
        linkState = "disconnected";
    }
    logJournal(EventType::appStarted, EventSource::lifecycleManager,
               "启动状态检查完成，当前状态: " + raw(extensionState_), EventDetails{{"XPC连接状态", linkState}},
               EventSeverity::info);
    co_return;
}

Async<bool> LifecycleManager::connectLink() {
    auto [wait, replier] = kv::task::expectReply<bool>(10s, lifetime_.token(), scheduler_);
    services_.link.connectExtension(services_.installer.pushDelegate(),
                                    [replier = replier](bool ok) { replier.reply(ok); });
    const PendingWait pending(pendingWaits_);
    const auto outcome = co_await wait;
    throwIfShutDown();
    co_return outcome.replied() && *outcome.value;
}

Async<bool> LifecycleManager::forceStartService() {
    auto [wait, replier] = kv::task::expectReply<bool>(10s, lifetime_.token(), scheduler_);
    services_.link.forceStartProxyService([replier = replier](bool ok) { replier.reply(ok); });
    const PendingWait pending(pendingWaits_);
    const auto outcome = co_await wait;
    throwIfShutDown();
    co_return outcome.replied() && *outcome.value;
}

Async<bool> LifecycleManager::attemptDirectConnection() {
    KV_INFO(log_, "尝试直接连接现有扩展");
    auto connect = connectLink();
    const bool ok = co_await connect;
    if (ok) {
        updateState(ExtensionState::connected);
        publish(lastConnectionTime_, now());
        KV_INFO(log_, "成功连接到现有扩展");
        services_.link.startConnectionHealthCheck();
    } else {
        KV_WARNING(log_, "无法连接到现有扩展");
        updateState(ExtensionState::disconnected);
    }
    co_return ok;
}

// ---------------------------------------------------------------- start, stop, state

Async<void> LifecycleManager::startExtension(StartOrigin origin) {
    if (isTerminating_) {
        const std::string bundle = extensionInfo_ ? extensionInfo_->bundleIdentifier : "unknown";
        LifecycleError error{LifecycleError::ExtensionNotFound{bundle}};
        throw StartFailure(kv::Error{"LifecycleError", 0, error.errorDescription()});
    }
    KV_INFO(log_, "开始启动网络扩展");
    logJournal(EventType::extensionStarted, EventSource::app, "开始启动网络扩展", std::nullopt, EventSeverity::info);
    updateState(ExtensionState::starting);
    publish(connectionAttempts_, connectionAttempts_ + 1);
    const kv::Date startTime = now();
    // The installer bounds its own steps; only its dialogs wait for the user.
    auto [wait, replier] =
        kv::task::expectReply<std::optional<kv::Error>>(std::chrono::hours(24), lifetime_.token(), scheduler_);
    services_.installer.installAndConnect(
        2, [replier = replier](std::optional<kv::Error> error) { replier.reply(std::move(error)); },
        origin == StartOrigin::user);
    std::optional<PendingWait> pending(std::in_place, pendingWaits_);
    auto outcome = co_await wait;
    pending.reset();
    throwIfShutDown();
    std::optional<kv::Error> failure;
    if (!outcome.replied())
        failure = kv::Error{"LifecycleError", 0, "安装未完成"};
    else
        failure = *outcome.value;
    if (!failure) {
        updateState(ExtensionState::connected);
        publish(lastConnectionTime_, now());
        publish(connectionHealth_, healthRecord(true, std::nullopt, connectionAttempts_));
        services_.link.startConnectionHealthCheck();
        startExtensionProcessMonitoring();
        cleanupAllRetryStates();
        KV_INFO(log_, "网络扩展启动成功");
        eventLogger_.logExtensionStart(extensionInfo_, std::chrono::duration<double>(now() - startTime).count(), true);
        co_return;
    }
    updateState(ExtensionState::failed);
    publish(connectionHealth_, healthRecord(false, failure->description, connectionAttempts_));
    const auto text = lifecycle_texts::startExtensionFailed(failure->description);
    KV_LOG(log_, text.level, text.text);
    eventLogger_.logException(*failure, "扩展启动过程", std::nullopt,
                              std::map<std::string, nlohmann::json>{{"connectionAttempts", connectionAttempts_},
                                                                    {"extensionState", raw(extensionState_)}});
    throw StartFailure(*failure);
}

Async<void> LifecycleManager::stopExtension() {
    KV_INFO(log_, "开始停止网络扩展");
    logJournal(EventType::extensionStopped, EventSource::app, "开始停止网络扩展", std::nullopt, EventSeverity::info);
    auto cancel = cancelWakeupRecovery("用户主动停止");
    co_await cancel;
    throwIfShutDown();
    updateState(ExtensionState::stopping);
    invalidateReconnectionTimer();
    stopExtensionProcessMonitoring();
    services_.link.stopConnectionHealthCheck();
    services_.link.gracefulDisconnect();
    updateState(ExtensionState::disconnected);
    publish(connectionHealth_, healthRecord(false, std::nullopt, 0));
    KV_INFO(log_, "网络扩展已停止");
    eventLogger_.logExtensionExit("用户主动停止", std::nullopt, std::nullopt, true);
}

Async<void> LifecycleManager::restartExtension() {
    KV_INFO(log_, "开始重启网络扩展");
    logJournal(EventType::extensionRestarted, EventSource::app, "开始重启网络扩展", std::nullopt,
               EventSeverity::notice);
    auto sequence = runRestartSequence({.stopFirst = true, .pauseSeconds = 1.0, .origin = StartOrigin::user});
    co_await sequence;
}

Async<void> LifecycleManager::runRestartSequence(RestartSteps steps) {
    if (steps.stopFirst) {
        auto stop = stopExtension();
        co_await stop;
    }
    auto wait = pause(steps.pauseSeconds);
    co_await wait;
    auto started = startExtension(steps.origin);
    co_await started;
}

Async<std::optional<kv::Error>> LifecycleManager::restartFailure(RestartSteps steps) {
    try {
        auto sequence = runRestartSequence(steps);
        co_await sequence;
    } catch (const StartFailure& error) {
        co_return error.error();
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        co_return kv::Error{"LifecycleManager", 0, error.what()};
    }
    co_return std::nullopt;
}

// ---------------------------------------------------------------- manual and quick restart

void LifecycleManager::markAsManualRestart() {
    isManualRestart_ = true;
    lastManualRestartTime_ = now();
    KV_INFO(log_, "标记为手动重启场景");
    manualRestartTimeout_.reset();
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    manualRestartTimeout_ = scheduler_.schedule(300s, [weak] {
        if (auto self = weak.lock()) self->clearManualRestartFlag();
    });
}

void LifecycleManager::clearManualRestartFlag() {
    if (!isManualRestart_) return;
    KV_INFO(log_, "清除手动重启标记");
    isManualRestart_ = false;
    manualRestartTimeout_.reset();
}

void LifecycleManager::cleanupAllRetryStates() {
    KV_INFO(log_, "清理所有重连和重试状态");
    invalidateReconnectionTimer();
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    clearManualRestartFlag();
    lastStartFailure_.reset();
    // An established link ends the retry span: a later failure starts a new one.
    retryHistory_.endRetrySpan();
    KV_INFO(log_, "清理唤醒相关状态，连接恢复成功");
    KV_INFO(log_, "所有重连和重试状态已清理");
}

bool LifecycleManager::detectExternalManualStop(ExtensionState stateAtLoss) {
    if (isManualRestart_) return true;
    if (isTerminating_) return false;
    if (stateAtLoss != ExtensionState::connected) return false;
    if (!lastConnectionTime_) return false;
    if (std::chrono::duration<double>(now() - *lastConnectionTime_).count() > 120.0) {
        KV_INFO(log_, "检测到稳定连接后的外部断开，可能是用户在系统设置中停止扩展");
        return true;
    }
    return false;
}

void LifecycleManager::handleExternalManualStop() {
    KV_INFO(log_, "检测到外部手动停止，标记为手动重启场景");
    isManualRestart_ = true;
    lastManualRestartTime_ = now();
    logJournal(EventType::configurationChanged, EventSource::system, "检测到用户在系统设置中手动停止扩展", std::nullopt,
               EventSeverity::info);
}

Async<void> LifecycleManager::performQuickRestart() {
    KV_INFO(log_, "执行快速重启");
    std::optional<std::string> failure;
    try {
        // The extension is gone already: no stop.
        auto sequence = runRestartSequence({.stopFirst = false, .pauseSeconds = 1.0, .origin = StartOrigin::automatic});
        co_await sequence;
    } catch (const kv::task::CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (!failure) {
        cleanupAllRetryStates();
        KV_INFO(log_, "快速重启成功");
        logJournal(EventType::extensionRestarted, EventSource::lifecycleManager, "手动重启快速恢复成功", std::nullopt,
                   EventSeverity::notice);
        co_return;
    }
    const auto text = lifecycle_texts::quickRestartFailed(*failure);
    KV_LOG(log_, text.level, text.text);
    lastStartFailure_ = *failure;
    clearManualRestartFlag();
    logJournal(EventType::reconnectionFailed, EventSource::lifecycleManager, "快速重启失败，回退到普通重连",
               EventDetails{{"error", *failure}}, EventSeverity::error);
    if (settings_.autoRestartEnabled) startAutoReconnection();
}

Async<void> LifecycleManager::manualRestartExtension() {
    KV_INFO(log_, "用户手动重启扩展");
    const kv::Date startTime = now();
    logJournal(EventType::reconnectionAttempt, EventSource::app, "用户手动重启扩展",
               EventDetails{{"previousConsecutiveFailures", std::to_string(consecutiveFailures_)},
                            {"previousConnectionAttempts", std::to_string(connectionAttempts_)},
                            {"extensionState", raw(extensionState_)}},
               EventSeverity::warning);
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    lastRestartTime_ = now();
    invalidateReconnectionTimer();
    stopExtensionProcessMonitoring();
    updateState(ExtensionState::starting);
    auto restart = restartFailure({.stopFirst = true, .pauseSeconds = 2.0, .origin = StartOrigin::user});
    const std::optional<kv::Error> failure = co_await restart;
    const double duration = std::chrono::duration<double>(now() - startTime).count();
    if (!failure) {
        KV_INFO(log_, "用户手动重启扩展成功");
        eventLogger_.logRecoveryAttempt("用户手动重启", 1, true, duration);
        emit ExtensionManualRestartSucceeded();
        co_return;
    }
    KV_ERROR(log_, "用户手动重启扩展失败: " + failure->description);
    eventLogger_.logRecoveryAttempt("用户手动重启", 1, false, duration);
    eventLogger_.logException(*failure, "用户手动重启扩展过程", std::nullopt,
                              std::map<std::string, nlohmann::json>{{"manualRestartDuration", duration},
                                                                    {"extensionState", raw(extensionState_)},
                                                                    {"error", failure->description}});
    updateState(ExtensionState::failed);
    emit ExtensionManualRestartFailed(QString::fromStdString(failure->description));
    throw StartFailure(*failure);
}

Async<void> LifecycleManager::refreshExtensionStatus() {
    KV_INFO(log_, "手动刷新扩展状态");
    auto check = checkCurrentExtensionStatus();
    co_await check;
}

Async<void> LifecycleManager::forceResetExtensionState() {
    KV_WARNING(log_, "强制重置扩展状态");
    logJournal(EventType::extensionStopped, EventSource::app, "强制重置扩展状态", std::nullopt, EventSeverity::warning);
    isTerminating_ = false;
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    lastRestartTime_.reset();
    invalidateReconnectionTimer();
    stopExtensionProcessMonitoring();
    services_.link.gracefulDisconnect();
    updateState(ExtensionState::unknown);
    publish(connectionHealth_, healthRecord(false, std::nullopt, 0));
    KV_INFO(log_, "扩展状态强制重置完成");
    logJournal(EventType::recoverySuccess, EventSource::app, "扩展状态强制重置完成", std::nullopt, EventSeverity::info);
    co_return;
}

}  // namespace kv::app

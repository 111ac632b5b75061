// The restart after a crash with its back-off, the reconnection and the retry settings.

#include "app/Ext/Lifecycle/LifecycleManager.hpp"

#include "app/Ext/Lifecycle/LifecycleDiagnostics.hpp"
#include "app/Models/Lifecycle/Backoff.hpp"
#include "app/Models/Lifecycle/LifecycleError.hpp"
#include "app/Models/Lifecycle/LifecycleLogTexts.hpp"
#include "platform/qt/Task.hpp"

namespace kv::app {

using namespace lifecycle_output;
using kv::task::Async;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- automatic restart and reconnection

double LifecycleManager::calculateBackoffDelay() {
    return backoffDelay(settings_, consecutiveFailures_, drawJitter(jitter_));
}

void LifecycleManager::startAutoRestartAfterCrash() {
    if (isTerminating_ || !settings_.autoRestartEnabled) return;
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    if (lastRestartTime_) {
        const double elapsed = std::chrono::duration<double>(now() - *lastRestartTime_).count();
        if (elapsed < RestartSettings::minRestartInterval) {
            const double wait = RestartSettings::minRestartInterval - elapsed;
            KV_INFO(log_, "距离上次重启时间过短，等待 " + shortestDoubleText(wait) + " 秒后重启");
            // Held in the reconnection slot, so that sleep, stop, termination and a wake
            // cancel it like the other retry timers.
            armReconnectionTimer(wait, [weak] {
                if (auto self = weak.lock()) {
                    self->reconnectionTimer_.reset();
                    self->startAutoRestartAfterCrash();
                }
            });
            return;
        }
    }
    invalidateReconnectionTimer();
    updateState(ExtensionState::reconnecting);
    const double delay = calculateBackoffDelay();
    KV_INFO(log_, "扩展崩溃后将在 " + shortestDoubleText(delay) + " 秒后自动重启（连续失败 " +
                      std::to_string(consecutiveFailures_) + " 次）");
    logJournal(EventType::reconnectionAttempt, EventSource::app, "扩展崩溃后自动重启",
               EventDetails{{"consecutiveFailures", std::to_string(consecutiveFailures_)},
                            {"delay", shortestDoubleText(delay) + "秒"},
                            {"strategy", "退避算法"},
                            {"baseDelay", shortestDoubleText(settings_.baseRetryDelay) + "秒"},
                            {"backoffMultiplier", shortestDoubleText(settings_.backoffMultiplier)}},
               EventSeverity::warning);
    armReconnectionTimer(delay, [weak] {
        if (auto self = weak.lock()) {
            self->reconnectionTimer_.reset();
            self->spawn([manager = self.get()]() -> Async<void> { return manager->attemptAutoRestart(); }, "自动重启");
        }
    });
}

void LifecycleManager::startAutoReconnection() {
    if (isTerminating_) return;
    if (reconnectionTimer_) {
        KV_DEBUG(log_, "重连已在进行中，跳过重复的重连请求");
        return;
    }
    updateState(ExtensionState::reconnecting);
    const double delay =
        Backoff::exponential(currentRecoveryStrategy_.retryDelay, currentRecoveryStrategy_.backoffMultiplier)
            .delay(connectionAttempts_);
    KV_INFO(log_, "将在 " + shortestDoubleText(delay) + " 秒后尝试重新连接（第 " + std::to_string(connectionAttempts_) +
                      " 次尝试）");
    std::weak_ptr<LifecycleManager> weak = weak_from_this();
    armReconnectionTimer(delay, [weak] {
        if (auto self = weak.lock()) {
            // A fired timer no longer holds the slot: the attempt's follow-up may arm the next.
            self->reconnectionTimer_.reset();
            self->spawn([manager = self.get()]() -> Async<void> { return manager->attemptReconnection(); }, "自动重连");
        }
    });
}

Async<void> LifecycleManager::attemptAutoRestart() {
    if (isTerminating_ || !settings_.autoRestartEnabled) co_return;
    if (isManualRestart_) {
        KV_INFO(log_, "跳过自动重启，当前为手动重启场景");
        co_return;
    }
    if (isInWakeupRecovery()) {
        KV_INFO(log_, "跳过自动重启，当前在唤醒恢复期");
        co_return;
    }
    KV_INFO(log_, "执行扩展自动重启");
    lastRestartTime_ = now();
    const kv::Date startTime = now();
    auto restart = restartFailure({.stopFirst = true, .pauseSeconds = 2.0, .origin = StartOrigin::automatic});
    const std::optional<kv::Error> failure = co_await restart;
    const double duration = std::chrono::duration<double>(now() - startTime).count();
    if (!failure) {
        cleanupAllRetryStates();
        KV_INFO(log_, "扩展自动重启成功");
        eventLogger_.logRecoveryAttempt("自动重启", consecutiveFailures_ + 1, true, duration);
        co_return;
    }
    const auto text = lifecycle_texts::autoRestartFailed(failure->description);
    KV_LOG(log_, text.level, text.text);
    eventLogger_.logRecoveryAttempt("自动重启", consecutiveFailures_, false, duration);
    eventLogger_.logException(*failure, "扩展自动重启过程", std::nullopt,
                              std::map<std::string, nlohmann::json>{{"consecutiveFailures", consecutiveFailures_},
                                                                    {"maxConsecutiveFailures", 3},
                                                                    {"restartDuration", duration}});
    if (consecutiveFailures_ < RestartSettings::maxConsecutiveFailures) {
        startAutoRestartAfterCrash();
    } else {
        KV_ERROR(log_, "[AUTO-RESTART] 扩展自动重启达到最大尝试次数");
        KV_WARNING(log_, "[AUTO-RESTART] 通知用户手动重启");
        notifyUserManualRestartRequired("自动重启失败");
    }
}

Async<void> LifecycleManager::attemptReconnection() {
    if (isTerminating_) co_return;
    if (isManualRestart_) {
        KV_INFO(log_, "跳过自动重连，当前为手动重启场景");
        co_return;
    }
    if (isInWakeupRecovery()) {
        KV_INFO(log_, "🚀 检测到在唤醒恢复期，使用强制重启策略而非重新安装扩展");
        auto restart = forceRestartExtensionAfterWake();
        co_await restart;
        co_return;
    }
    if (connectionAttempts_ < currentRecoveryStrategy_.maxRetries) {
        std::optional<std::string> failure;
        try {
            auto started = startExtension(StartOrigin::automatic);
            co_await started;
        } catch (const kv::task::CancellationError&) {
            throw;
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (failure) {
            const auto text = lifecycle_texts::reconnectionAttemptFailed(*failure);
            KV_LOG(log_, text.level, text.text);
            lastStartFailure_ = *failure;
            startAutoReconnection();
        }
        co_return;
    }
    KV_ERROR(log_, "达到最大重试次数，停止自动重连");
    logJournal(EventType::reconnectionFailed, EventSource::app, "达到最大重试次数，停止自动重连",
               EventDetails{{"maxRetries", std::to_string(currentRecoveryStrategy_.maxRetries)},
                            {"connectionAttempts", std::to_string(connectionAttempts_)}},
               EventSeverity::error);
    updateState(ExtensionState::failed);
    publish(connectionHealth_, healthRecord(false, "超过最大重试次数", connectionAttempts_));
    if (currentRecoveryStrategy_.shouldShowUserPrompt)
        emit ExtensionReconnectionFailed(connectionAttempts_, currentRecoveryStrategy_.maxRetries);
    // The automatic attempts ask nobody; once they are spent the user is told why.
    notifyUserManualRestartRequired("自动重连失败（已尝试 " + std::to_string(connectionAttempts_) +
                                    " 次）: " + lastStartFailure_.value_or("未知错误"));
}

void LifecycleManager::updateRetryStrategy(std::optional<std::int64_t> maxRetries, std::optional<double> baseDelay,
                                           std::optional<double> backoffMultiplier, std::optional<double> maxDelay) {
    if (maxRetries) {
        currentRecoveryStrategy_ = RecoveryStrategy::make(
            "Updated Strategy", *maxRetries, currentRecoveryStrategy_.retryDelay,
            currentRecoveryStrategy_.backoffMultiplier, 60.0, currentRecoveryStrategy_.shouldShowUserPrompt, true, 30.0,
            {ErrorCategory::extensionType, ErrorCategory::connection, ErrorCategory::permission,
             ErrorCategory::recovery, ErrorCategory::configuration, ErrorCategory::resource, ErrorCategory::network},
            {RecoveryAction::reconnect}, 5);
    }
    if (baseDelay) settings_.baseRetryDelay = *baseDelay;
    if (backoffMultiplier) settings_.backoffMultiplier = *backoffMultiplier;
    if (maxDelay) settings_.maxBackoffDelay = *maxDelay;
    KV_INFO(log_, "重试策略已更新: 最大重试=" + std::to_string(currentRecoveryStrategy_.maxRetries) +
                      ", 基础延迟=" + shortestDoubleText(settings_.baseRetryDelay) +
                      "s, 退避倍数=" + shortestDoubleText(settings_.backoffMultiplier) +
                      ", 最大延迟=" + shortestDoubleText(settings_.maxBackoffDelay) + "s");
}

void LifecycleManager::resetRetryState() {
    consecutiveFailures_ = 0;
    publish(connectionAttempts_, 0);
    lastRestartTime_.reset();
    KV_INFO(log_, "重试状态已重置");
    logJournal(EventType::recoverySuccess, EventSource::app, "重试状态重置", std::nullopt, EventSeverity::info);
}

}  // namespace kv::app

#pragma once
// The application's one supervisor of the extension's life: publishes its state and the
// link's health, answers lost links (quick restart, crash detection, reconnection, restart
// with back-off, the give-up dialog), sleep and wake (the wake-up recovery session and its
// results) and the application's termination.
//
// Everything runs on the GUI thread. Waiting steps are coroutines on the task layer, on the
// scheduler the manager is given (a test's manual clock drives them). Timers are scheduled
// calls that end with the manager; running tasks hold the manager alive until they end.
//
// The manager is a facade: it builds the shared core and one object per concern (start and
// restart, crash watch, automatic restart, wake recovery, prompts, termination), hands each
// the peers it calls, forwards to them and turns the core's notices into signals.

#ifndef Q_MOC_RUN
#include "app/Ext/LinkLifecycle.hpp"
#include "app/Ext/Lifecycle/AutomaticRestart.hpp"
#include "app/Ext/Lifecycle/CrashWatch.hpp"
#include "app/Ext/Lifecycle/LifecycleCore.hpp"
#include "app/Ext/Lifecycle/LifecyclePrompts.hpp"
#include "app/Ext/Lifecycle/LifecycleSettings.hpp"
#include "app/Ext/Lifecycle/StartAndRestart.hpp"
#include "app/Ext/Lifecycle/Termination.hpp"
#include "app/Ext/Lifecycle/WakeRecovery.hpp"
#include "app/Models/XPCConnectionState.hpp"
#endif

#include <QObject>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

class XPCClient;

class LifecycleManager final : public QObject,
                               public LinkLifecycle,
                               public std::enable_shared_from_this<LifecycleManager> {
    Q_OBJECT
public:
    using Services = LifecycleManagerServices;
    using StartOrigin = kv::app::StartOrigin;

    /// Builds the manager; call start() next (the start-up status check).
    static std::shared_ptr<LifecycleManager> create(Services services);
    ~LifecycleManager() override;

    /// Writes the construction entries and starts the start-up status check.
    void start();
    /// Ends the manager's work before its services go: timers stop, every waiting task ends
    /// at its wait without touching the services again. The ended waits resume in later turns
    /// of the GUI thread: the owner runs them until isIdle() before the services go.
    void shutdown();
    /// No task of the manager is running and none of its coroutines waits.
    bool isIdle() const { return core_.isIdle(); }
    /// Follows the client's state and health notifications and tells it of the manager
    /// (lost links, quitting, pushed data). The client must outlive the manager.
    void observeLink(XPCClient& client);

    // ---- published state
    ExtensionState extensionState() const { return core_.extensionState; }
    const std::optional<kv::Date>& lastConnectionTime() const { return core_.lastConnectionTime; }
    std::int64_t connectionAttempts() const { return core_.connectionAttempts; }
    const std::optional<ConnectionHealth>& connectionHealth() const { return core_.connectionHealth; }
    const std::optional<ExtensionInfo>& extensionInfo() const { return core_.extensionInfo; }
    /// What the window says about the rules; none while they hold.
    const std::optional<RulesNotice>& rulesNotice() const { return core_.rulesNotice(); }
    const std::optional<RulesOutage>& outage() const { return core_.outage(); }

    // ---- other state, for the views and tests
    bool isTerminating() const override { return core_.isTerminating; }
    bool isManualRestart() const { return core_.isManualRestart; }
    const std::optional<kv::Date>& lastManualRestartTime() const { return core_.lastManualRestartTime; }
    bool isShowingUnrecoverableDialog() const { return core_.isShowingUnrecoverableDialog; }
    std::int64_t consecutiveFailures() const { return core_.consecutiveFailures(); }
    const std::optional<kv::Date>& lastRestartTime() const { return core_.lastRestartTime; }
    const RetryHistory& retryHistory() const { return core_.retryHistory; }
    RetryHistory& retryHistory() { return core_.retryHistory; }
    const std::optional<WakeupRecoverySession>& wakeupRecoverySession() const { return wake_.session(); }
    bool hasReconnectionTimer() const { return core_.reconnectionTimer.has_value(); }
    bool isDataFlowMonitorRunning() const { return crashWatch_.isDataFlowMonitorRunning(); }
    const std::optional<kv::Date>& lastDataFlowTime() const { return crashWatch_.lastDataFlowTime(); }
    const RecoveryStrategy& currentRecoveryStrategy() const { return automatic_.currentRecoveryStrategy(); }
    const RestartSettings& restartSettings() const { return core_.settings; }
    AutoRestartConfiguration autoRestartConfiguration() const { return settings_.autoRestartConfiguration(); }
    /// Open while less than its window has passed since its start.
    bool isInWakeupRecovery() const { return wake_.isInWakeupRecovery(); }

    // ---- link events (LinkLifecycle and the link's notifications)
    void stopExtensionProcessMonitoring() override { crashWatch_.stopExtensionProcessMonitoring(); }
    void handleExtensionDisconnection() override { crashWatch_.handleExtensionDisconnection(); }
    void setLastDataFlowTime(kv::Date time) override { crashWatch_.setLastDataFlowTime(time); }
    void handleConnectionHealthUpdate(const ConnectionHealth& health);
    void handleXPCConnectionStateChange(const XPCConnectionState& state);
    XPCConnectionState currentXPCConnectionState() const;

    // ---- start, stop, state
    kv::task::Async<void> checkCurrentExtensionStatus() { return starts_.checkCurrentExtensionStatus(); }
    kv::task::Async<bool> attemptDirectConnection() { return starts_.attemptDirectConnection(); }
    /// Throws StartFailure.
    kv::task::Async<void> startExtension(StartOrigin origin = StartOrigin::user) {
        return starts_.startExtension(origin);
    }
    kv::task::Async<void> stopExtension() { return starts_.stopExtension(); }
    /// Throws StartFailure, or kv::task::CancellationError when the pause was cut short.
    kv::task::Async<void> restartExtension() { return starts_.restartExtension(); }
    void updateState(ExtensionState state) { core_.updateState(state); }
    void monitorExtensionHealth();

    // ---- manual restart and quick restart
    void markAsManualRestart() { starts_.markAsManualRestart(); }
    void clearManualRestartFlag() { starts_.clearManualRestartFlag(); }
    void cleanupAllRetryStates() { starts_.cleanupAllRetryStates(); }
    /// About the state the extension had when the loss arrived.
    bool detectExternalManualStop(ExtensionState stateAtLoss) { return starts_.detectExternalManualStop(stateAtLoss); }
    void handleExternalManualStop() { starts_.handleExternalManualStop(); }
    kv::task::Async<void> performQuickRestart() { return starts_.performQuickRestart(); }
    /// Throws the first error of the stop, the pause or the start.
    kv::task::Async<void> manualRestartExtension() { return starts_.manualRestartExtension(); }
    kv::task::Async<void> refreshExtensionStatus() { return starts_.refreshExtensionStatus(); }
    kv::task::Async<void> forceResetExtensionState() { return starts_.forceResetExtensionState(); }

    // ---- process monitoring
    void startExtensionProcessMonitoring() { crashWatch_.startExtensionProcessMonitoring(); }
    void checkExtensionDataFlow() { crashWatch_.checkExtensionDataFlow(); }
    void recordDataFlow() { crashWatch_.recordDataFlow(); }

    // ---- crash detection and handling
    void detectExtensionCrash() { crashWatch_.detectExtensionCrash(); }
    double getRecentSleepTolerance() { return crashWatch_.getRecentSleepTolerance(); }
    bool isStillInSleepState() { return crashWatch_.isStillInSleepState(); }
    bool hasRecentSleepEvent(double within) { return crashWatch_.hasRecentSleepEvent(within); }
    /// Starts the bounded evidence query; a crash found is handled when it still applies.
    void checkSystemLogsForCrash() { crashWatch_.checkSystemLogsForCrash(); }
    void handleExtensionCrash(const std::string& reason) { crashWatch_.handleExtensionCrash(reason); }
    bool shouldShowUnrecoverableDialog() { return crashWatch_.shouldShowUnrecoverableDialog(); }
    void showUnrecoverableExtensionDialog(const kv::Error& finalError) {
        prompts_.showUnrecoverableExtensionDialog(finalError);
    }
    void notifyUserManualRestartRequired(const std::string& reason) {
        prompts_.notifyUserManualRestartRequired(reason);
    }

    // ---- automatic restart and reconnection
    void startAutoRestartAfterCrash() { automatic_.startAutoRestartAfterCrash(); }
    void startAutoReconnection() { automatic_.startAutoReconnection(); }
    kv::task::Async<void> attemptAutoRestart() { return automatic_.attemptAutoRestart(); }
    kv::task::Async<void> attemptReconnection() { return automatic_.attemptReconnection(); }
    double calculateBackoffDelay() { return automatic_.calculateBackoffDelay(); }
    void updateRetryStrategy(std::optional<std::int64_t> maxRetries, std::optional<double> baseDelay,
                             std::optional<double> backoffMultiplier, std::optional<double> maxDelay) {
        automatic_.updateRetryStrategy(maxRetries, baseDelay, backoffMultiplier, maxDelay);
    }
    void resetRetryState() { automatic_.resetRetryState(); }

    // ---- settings
    void setAutoRestartEnabled(bool enabled) { settings_.setAutoRestartEnabled(enabled); }
    void setAutoRestartOnWakeEnabled(bool enabled) { settings_.setAutoRestartOnWakeEnabled(enabled); }
    void setCrashDetectionEnabled(bool enabled) { settings_.setCrashDetectionEnabled(enabled); }
    void setVerboseLogging(bool enabled) { settings_.setVerboseLogging(enabled); }

    // ---- the journal, for holders of the manager
    const std::vector<LifecycleEvent>& lifecycleEvents() const { return core_.eventLogger.events(); }
    EventStatistics getEventStatistics() const { return core_.eventLogger.getStatistics(); }
    /// The events that `filter` (none: the journal's own filter) matches, in stored order.
    std::vector<LifecycleEvent> getEvents(const std::optional<EventFilter>& filter = std::nullopt) const;
    std::vector<LifecycleEvent> getWarningAndErrorEvents(std::int64_t limit) const {
        return core_.eventLogger.getWarningAndErrorEvents(limit);
    }
    std::optional<kv::ByteBuffer> exportEvents(const std::optional<EventFilter>& filter, LogExportFormat format) const {
        return core_.eventLogger.exportEvents(filter, format);
    }
    void cleanupOldEvents(kv::Date olderThan) { core_.eventLogger.cleanupOldEvents(olderThan); }

    // ---- sleep, wake, wake recovery, termination
    void handleSystemSleep() { wake_.handleSystemSleep(); }
    void handleSystemWake() { wake_.handleSystemWake(); }
    kv::task::Async<void> forceRestartExtensionAfterWake() { return wake_.forceRestartExtensionAfterWake(); }
    kv::task::Async<void> forceRetryWakeupRecovery() { return wake_.forceRetryWakeupRecovery(); }
    void finishWakeupRecoverySuccess(const std::optional<kv::UUID>& sessionID, const std::string& message) {
        wake_.finishWakeupRecoverySuccess(sessionID, message);
    }
    kv::task::Async<void> finishWakeupRecoveryFailure(std::optional<kv::UUID> sessionID, std::string error) {
        return wake_.finishWakeupRecoveryFailure(sessionID, std::move(error));
    }
    bool isCurrentWakeupRecoverySession(const std::optional<kv::UUID>& sessionID) const {
        return wake_.isCurrentWakeupRecoverySession(sessionID);
    }
    kv::task::Async<void> cancelWakeupRecovery(std::string reason) {
        return wake_.cancelWakeupRecovery(std::move(reason));
    }
    /// The quit has begun: terminating from now on, every armed timer and the wake recovery
    /// end, so that nothing starts the extension again while the quit stops it.
    void beginTermination() { termination_.beginTermination(); }
    /// After beginTermination(), before the link closes: an extension that a wake recovery
    /// left in recovery mode is told to leave it. Bounded; never throws.
    kv::task::Async<void> endWakeRecovery() { return termination_.endWakeRecovery(); }
    kv::task::Async<void> handleAppTermination() { return termination_.handleAppTermination(); }
    kv::task::Async<void> prepareForAppTermination() { return termination_.prepareForAppTermination(); }
    void showWakeupRecoveryFailedDialog() { prompts_.showWakeupRecoveryFailedDialog(); }

    // ---- dialog answers
    void handleUserConfirmedExit(const std::string& reason) { prompts_.handleUserConfirmedExit(reason); }
    void handleRestartApplication() { prompts_.handleRestartApplication(); }
    void handleForceRetry() { prompts_.handleForceRetry(); }
    kv::task::Async<void> handleExportDiagnosticLogs() { return prompts_.handleExportDiagnosticLogs(); }
    /// Never throws; returns at the latest `timeout` after it began.
    kv::task::Async<void> performGracefulShutdown(std::chrono::milliseconds timeout) {
        return termination_.performGracefulShutdown(timeout);
    }

    /// Runs `body` as a detached task that keeps the manager alive; an escaping error is logged.
    void spawn(std::function<kv::task::Async<void>()> body, std::string label) {
        core_.spawn(std::move(body), std::move(label));
    }

    struct Passkey {
    private:
        friend class LifecycleManager;
        Passkey() = default;
    };
    LifecycleManager(Passkey, Services services);

signals:
    void extensionStateChanged(kv::app::ExtensionState state);
    /// "ExtensionManualRestartRequired": reason, consecutive failures, last error, can retry.
    void ExtensionManualRestartRequired(QString reason, qint64 consecutiveFailures, QString lastError, bool canRetry);
    void ExtensionManualRestartSucceeded();
    void ExtensionManualRestartFailed(QString error);
    /// "ExtensionReconnectionFailed" with the attempts and the strategy's maximum.
    void ExtensionReconnectionFailed(qint64 attempts, qint64 maxRetries);
    /// The last connection time, the attempts, the health or the extension's details changed.
    void publishedValuesChanged();

private:
    lifecycle::LifecycleCore::Owner ownerNotices();

    XPCClient* observedClient_ = nullptr;
    // Built in this order; each concern is given only the peers it calls.
    lifecycle::LifecycleCore core_;
    lifecycle::StartAndRestart starts_;
    lifecycle::CrashWatch crashWatch_;
    lifecycle::AutomaticRestart automatic_;
    lifecycle::WakeRecovery wake_;
    lifecycle::LifecyclePrompts prompts_;
    lifecycle::Termination termination_;
    lifecycle::LifecycleSettings settings_;
};

}  // namespace kv::app

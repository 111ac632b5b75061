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
// One class, its work in one file per concern: LifecycleManager.cpp (tasks, published state,
// link notices, settings), StartAndRestart.cpp (start, stop and the one restart sequence),
// CrashWatch.cpp, AutomaticRestart.cpp, WakeRecovery.cpp, LifecyclePrompts.cpp (dialogs and
// their answers) and Termination.cpp.

#ifndef Q_MOC_RUN
#include "app/Ext/LinkLifecycle.hpp"
#include "app/Ext/Lifecycle/AlertPresenter.hpp"
#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "app/Models/XPCConnectionState.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "app/Models/Lifecycle/RestartPolicy.hpp"
#include "app/Models/Lifecycle/RetryHistory.hpp"
#include "app/Models/Recovery/RecoveryStrategy.hpp"
#include "platform/log/Log.hpp"
#include "platform/qt/Async.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/base/UUID.hpp"
#endif

#include <QObject>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace kv::app {

class XPCClient;

/// A failed start of the extension: the installer's error, or the application is quitting.
class StartFailure final : public std::exception {
public:
    explicit StartFailure(kv::Error error) : error_(std::move(error)) {}
    const kv::Error& error() const { return error_; }
    const char* what() const noexcept override { return error_.description.c_str(); }

private:
    kv::Error error_;
};

/// One wake-up recovery window (180 s after a wake, 300 s for a forced retry).
struct WakeupRecoverySession {
    kv::UUID id;
    kv::Date startTime;
    double maxRecoveryDuration = 0;  // seconds
};

class LifecycleManager final : public QObject,
                               public LinkLifecycle,
                               public std::enable_shared_from_this<LifecycleManager> {
    Q_OBJECT
public:
    using Clock = std::function<kv::Date()>;

    struct Services {
        LifecycleLink& link;
        LifecycleInstaller& installer;
        LifecycleEventLogger& eventLogger;
        AlertPresenter& alerts;
        LifecycleHost& host;
        CrashEvidence& crashEvidence;
        /// May be null: the wake path then only logs, the others fall back to the forced restart.
        std::shared_ptr<RecoveryCoordination> recoveryCoordinator;
        kv::task::Scheduler& scheduler;  // the GUI thread's
        kv::log::Logger& log;            // the application's "app" logger
        Clock clock;                     // wall time; empty: the system clock
        std::uint64_t jitterSeed = std::random_device{}();
        /// What the detailed status names: the application's identifier and built version;
        /// empty: the Qt application's organization domain and version ("unknown" without).
        std::string applicationIdentifier;
        std::string applicationVersion;
    };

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
    bool isIdle() const { return runningTasks_ == 0 && pendingWaits_ == 0; }
    /// Follows the client's state and health notifications and tells it of the manager
    /// (lost links, quitting, pushed data). The client must outlive the manager.
    void observeLink(XPCClient& client);

    // ---- published state
    ExtensionState extensionState() const { return extensionState_; }
    const std::optional<kv::Date>& lastConnectionTime() const { return lastConnectionTime_; }
    std::int64_t connectionAttempts() const { return connectionAttempts_; }
    const std::optional<ConnectionHealth>& connectionHealth() const { return connectionHealth_; }
    const std::optional<ExtensionInfo>& extensionInfo() const { return extensionInfo_; }

    // ---- other state, for the views and tests
    bool isTerminating() const override { return isTerminating_; }
    bool isManualRestart() const { return isManualRestart_; }
    const std::optional<kv::Date>& lastManualRestartTime() const { return lastManualRestartTime_; }
    bool isShowingUnrecoverableDialog() const { return isShowingUnrecoverableDialog_; }
    std::int64_t consecutiveFailures() const { return consecutiveFailures_; }
    const std::optional<kv::Date>& lastRestartTime() const { return lastRestartTime_; }
    const RetryHistory& retryHistory() const { return retryHistory_; }
    RetryHistory& retryHistory() { return retryHistory_; }
    const std::optional<WakeupRecoverySession>& wakeupRecoverySession() const { return wakeupRecoverySession_; }
    bool hasReconnectionTimer() const { return reconnectionTimer_.has_value(); }
    bool isDataFlowMonitorRunning() const { return dataFlowMonitor_.has_value(); }
    const std::optional<kv::Date>& lastDataFlowTime() const { return lastDataFlowTime_; }
    const RecoveryStrategy& currentRecoveryStrategy() const { return currentRecoveryStrategy_; }
    const RestartSettings& restartSettings() const { return settings_; }
    AutoRestartConfiguration autoRestartConfiguration() const;
    /// Open while less than its window has passed since its start.
    bool isInWakeupRecovery() const;

    // ---- link events (LinkLifecycle and the link's notifications)
    void stopExtensionProcessMonitoring() override;
    void handleExtensionDisconnection() override;
    void setLastDataFlowTime(kv::Date time) override { lastDataFlowTime_ = time; }
    void handleConnectionHealthUpdate(const ConnectionHealth& health);
    void handleXPCConnectionStateChange(const XPCConnectionState& state);
    XPCConnectionState currentXPCConnectionState() const;

    // ---- start, stop, state
    kv::task::Async<void> checkCurrentExtensionStatus();
    kv::task::Async<bool> attemptDirectConnection();
    /// Who starts: the user's starts may ask the user to retry; the automatic ones (reconnection,
    /// quick restart, restart after a crash) report their failure at once.
    enum class StartOrigin { user, automatic };
    /// Throws StartFailure.
    kv::task::Async<void> startExtension(StartOrigin origin = StartOrigin::user);
    kv::task::Async<void> stopExtension();
    /// Throws StartFailure, or kv::task::CancellationError when the pause was cut short.
    kv::task::Async<void> restartExtension();
    void updateState(ExtensionState state);
    void monitorExtensionHealth();

    // ---- manual restart and quick restart
    void markAsManualRestart();
    void clearManualRestartFlag();
    void cleanupAllRetryStates();
    /// About the state the extension had when the loss arrived.
    bool detectExternalManualStop(ExtensionState stateAtLoss);
    void handleExternalManualStop();
    kv::task::Async<void> performQuickRestart();
    /// Throws the first error of the stop, the pause or the start.
    kv::task::Async<void> manualRestartExtension();
    kv::task::Async<void> refreshExtensionStatus();
    kv::task::Async<void> forceResetExtensionState();

    // ---- process monitoring
    void startExtensionProcessMonitoring();
    void checkExtensionDataFlow();
    void recordDataFlow();

    // ---- crash detection and handling
    void detectExtensionCrash();
    double getRecentSleepTolerance();
    bool isStillInSleepState();
    bool hasRecentSleepEvent(double within);
    /// Starts the bounded evidence query; a crash found is handled when it still applies.
    void checkSystemLogsForCrash();
    void handleExtensionCrash(const std::string& reason);
    bool shouldShowUnrecoverableDialog();
    void showUnrecoverableExtensionDialog(const kv::Error& finalError);
    void notifyUserManualRestartRequired(const std::string& reason);

    // ---- automatic restart and reconnection
    void startAutoRestartAfterCrash();
    void startAutoReconnection();
    kv::task::Async<void> attemptAutoRestart();
    kv::task::Async<void> attemptReconnection();
    double calculateBackoffDelay();
    void updateRetryStrategy(std::optional<std::int64_t> maxRetries, std::optional<double> baseDelay,
                             std::optional<double> backoffMultiplier, std::optional<double> maxDelay);
    void resetRetryState();

    // ---- settings
    void setAutoRestartEnabled(bool enabled);
    void setAutoRestartOnWakeEnabled(bool enabled);
    void setCrashDetectionEnabled(bool enabled);
    void setVerboseLogging(bool enabled);

    // ---- the journal, for holders of the manager
    const std::vector<LifecycleEvent>& lifecycleEvents() const { return eventLogger_.events(); }
    EventStatistics getEventStatistics() const { return eventLogger_.getStatistics(); }
    /// The events that `filter` (none: the journal's own filter) matches, in stored order.
    std::vector<LifecycleEvent> getEvents(const std::optional<EventFilter>& filter = std::nullopt) const;
    std::vector<LifecycleEvent> getWarningAndErrorEvents(std::int64_t limit) const {
        return eventLogger_.getWarningAndErrorEvents(limit);
    }
    std::optional<kv::ByteBuffer> exportEvents(const std::optional<EventFilter>& filter, LogExportFormat format) const {
        return eventLogger_.exportEvents(filter, format);
    }
    void cleanupOldEvents(kv::Date olderThan) { eventLogger_.cleanupOldEvents(olderThan); }

    // ---- sleep, wake, wake recovery, termination
    void handleSystemSleep();
    void handleSystemWake();
    kv::task::Async<void> forceRestartExtensionAfterWake();
    kv::task::Async<void> forceRetryWakeupRecovery();
    void finishWakeupRecoverySuccess(const std::optional<kv::UUID>& sessionID, const std::string& message);
    kv::task::Async<void> finishWakeupRecoveryFailure(std::optional<kv::UUID> sessionID, std::string error);
    bool isCurrentWakeupRecoverySession(const std::optional<kv::UUID>& sessionID) const;
    kv::task::Async<void> cancelWakeupRecovery(std::string reason);
    /// The quit has begun: terminating from now on, every armed timer and the wake recovery
    /// end, so that nothing starts the extension again while the quit stops it.
    void beginTermination();
    kv::task::Async<void> handleAppTermination();
    kv::task::Async<void> prepareForAppTermination();
    void showWakeupRecoveryFailedDialog();

    // ---- dialog answers
    void handleUserConfirmedExit(const std::string& reason);
    void handleRestartApplication();
    void handleForceRetry();
    kv::task::Async<void> handleExportDiagnosticLogs();
    /// Never throws; returns at the latest `timeout` after it began.
    kv::task::Async<void> performGracefulShutdown(std::chrono::milliseconds timeout);

    /// Runs `body` as a detached task that keeps the manager alive; an escaping error is logged.
    void spawn(std::function<kv::task::Async<void>()> body, std::string label);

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
    template <class T, class V>
    void publish(T& member, V&& value) {
        member = std::forward<V>(value);
        emit publishedValuesChanged();
    }

    // Counts a wait in progress for isIdle() while it lives.
    class PendingWait {
    public:
        explicit PendingWait(std::size_t& count) : count_(count) { ++count_; }
        ~PendingWait() { --count_; }
        PendingWait(const PendingWait&) = delete;
        PendingWait& operator=(const PendingWait&) = delete;

    private:
        std::size_t& count_;
    };
    static kv::task::Task runDetached(std::shared_ptr<LifecycleManager> self,
                                      std::function<kv::task::Async<void>()> body, std::string label);

    kv::Date now() const;
    void logJournal(EventType type, EventSource source, std::string message, std::optional<EventDetails> details,
                    EventSeverity severity);
    ConnectionHealth healthRecord(bool isConnected, std::optional<std::string> errorMessage,
                                  std::int64_t attempts) const;
    double sessionRemaining() const;
    void invalidateReconnectionTimer() { reconnectionTimer_.reset(); }
    void armReconnectionTimer(double seconds, std::function<void()> fire);
    void setupExtensionInfo();
    void armDataFlowTick();
    /// A new wake-up recovery window of `seconds`, replacing any open one.
    WakeupRecoverySession openWakeupRecoverySession(double seconds);
    kv::task::Async<void> wakeRecoveryTask(kv::UUID session);
    /// One run of the recovery coordinator: cancelled, or failed with the error's text.
    struct CoordinatorRunEnd {
        bool cancelled = false;
        std::optional<std::string> failure;
    };
    kv::task::Async<CoordinatorRunEnd> runCoordinatorRecovery(RecoveryCoordination& coordinator,
                                                              std::chrono::seconds window);
    kv::task::Async<void> crashEvidenceTask();
    /// Waits `seconds`; kv::task::CancellationError when the manager shuts down first.
    kv::task::Async<void> pause(double seconds);
    /// The one restart sequence: stop (unless the extension is gone already), pause, start.
    /// Throws what its steps throw (StartFailure; kv::task::CancellationError on shutdown).
    struct RestartSteps {
        bool stopFirst = true;
        double pauseSeconds = 2.0;
        StartOrigin origin = StartOrigin::user;
    };
    kv::task::Async<void> runRestartSequence(RestartSteps steps);
    /// The sequence's failure as an error, none on success; cancellation still throws.
    kv::task::Async<std::optional<kv::Error>> restartFailure(RestartSteps steps);
    kv::task::Async<bool> connectLink();
    kv::task::Async<bool> forceStartService();

    Services services_;
    XPCClient* observedClient_ = nullptr;
    kv::task::Scheduler& scheduler_;
    kv::log::Logger& log_;
    LifecycleEventLogger& eventLogger_;
    std::mt19937_64 jitter_;

    ExtensionState extensionState_ = ExtensionState::unknown;
    std::optional<kv::Date> lastConnectionTime_;
    std::int64_t connectionAttempts_ = 0;
    std::optional<ConnectionHealth> connectionHealth_;
    std::optional<ExtensionInfo> extensionInfo_;

    void throwIfShutDown() const;
    kv::task::CancellationSource lifetime_;
    std::size_t runningTasks_ = 0;
    std::size_t pendingWaits_ = 0;
    std::optional<kv::task::ScheduledCall> reconnectionTimer_;
    RecoveryStrategy currentRecoveryStrategy_;
    bool isTerminating_ = false;
    std::optional<kv::task::ScheduledCall> dataFlowMonitor_;
    std::optional<kv::Date> lastDataFlowTime_;
    RestartSettings settings_;
    std::int64_t consecutiveFailures_ = 0;
    std::optional<kv::Date> lastRestartTime_;
    std::optional<std::string> lastStartFailure_;  // of the automatic attempts since the last link
    RetryHistory retryHistory_;
    bool isShowingUnrecoverableDialog_ = false;
    bool isManualRestart_ = false;
    std::optional<kv::Date> lastManualRestartTime_;
    std::optional<kv::task::ScheduledCall> manualRestartTimeout_;
    std::optional<WakeupRecoverySession> wakeupRecoverySession_;
    // The state that the link's first notice of a loss found (the link reports the loss before
    // it hands it over); kept until the loss is handled or a new link is on its way.
    std::optional<ExtensionState> stateWhenLinkLost_;
};

}  // namespace kv::app

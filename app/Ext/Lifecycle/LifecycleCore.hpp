#pragma once
// The part of the lifecycle that every concern shares: the services, the published state and
// its journal, the retry bookkeeping, the one reconnection slot and the manager's tasks.
// Each concern (start and restart, crash watch, automatic restart, wake recovery, prompts,
// termination) keeps its own state and reaches the others only through the peers it is given.

#include "app/Ext/Lifecycle/AlertPresenter.hpp"
#include "app/Ext/Lifecycle/LifecycleEventLogger.hpp"
#include "app/Ext/Lifecycle/LifecycleServices.hpp"
#include "app/Models/ConnectionHealth.hpp"
#include "app/Models/Lifecycle/CrashWindow.hpp"
#include "app/Models/Lifecycle/ExtensionState.hpp"
#include "app/Models/Lifecycle/RestartPolicy.hpp"
#include "app/Models/Lifecycle/RetryHistory.hpp"
#include "app/Models/Lifecycle/RulesNotice.hpp"
#include "platform/base/ClockTime.hpp"
#include "platform/log/Log.hpp"
#include "platform/qt/Async.hpp"
#include "platform/qt/Cancellation.hpp"
#include "platform/qt/Scheduler.hpp"
#include "platform/base/UUID.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>

namespace kv::app {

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

/// Who starts: the user's starts may ask the user to retry; the automatic ones (reconnection,
/// quick restart, restart after a crash) report their failure at once.
enum class StartOrigin { user, automatic };

struct LifecycleManagerServices {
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
    const kv::Clock& clock;          // the program's; its wall time dates the lifecycle
    std::uint64_t jitterSeed = std::random_device{}();
    /// What the detailed status names: the application's identifier and built version;
    /// empty: the Qt application's organization domain and version ("unknown" without).
    std::string applicationIdentifier;
    std::string applicationVersion;
    /// The extension's local supervisor; null where there is none (systemd runs the extension).
    SupervisorWatch* supervisor = nullptr;
};

namespace lifecycle {

class LifecycleCore {
public:
    /// What the core tells its owner: the published values' changes, the notices for the
    /// views, and a handle that keeps the owner alive while a task runs.
    struct Owner {
        std::function<void(ExtensionState)> stateChanged;
        std::function<void()> publishedValuesChanged;
        std::function<void(const std::string& reason, std::int64_t failures, const std::string& lastError)>
            manualRestartRequired;
        std::function<void()> manualRestartSucceeded;
        std::function<void(const std::string& error)> manualRestartFailed;
        std::function<void(std::int64_t attempts, std::int64_t maxRetries)> reconnectionFailed;
        std::function<std::shared_ptr<void>()> keepAlive;
    };

    LifecycleCore(LifecycleManagerServices services, Owner owner);

    LifecycleManagerServices services;
    kv::log::Logger& log;
    LifecycleEventLogger& eventLogger;
    const Owner owner;

    // ---- published state
    ExtensionState extensionState = ExtensionState::unknown;
    std::optional<kv::Date> lastConnectionTime;
    std::int64_t connectionAttempts = 0;
    std::optional<ConnectionHealth> connectionHealth;
    std::optional<ExtensionInfo> extensionInfo;

    template <class T, class V>
    void publish(T& member, V&& value) {
        member = std::forward<V>(value);
        owner.publishedValuesChanged();
    }
    /// Sets the state, tells the owner and journals a change.
    void updateState(ExtensionState state);

    // ---- whether the rules hold, for the window
    /// Why the rules do not hold now; a link that comes back ends it.
    const std::optional<RulesOutage>& outage() const { return outage_; }
    void setOutage(std::optional<RulesOutage> outage);
    /// The capture that a lost supervisor's extension held is no longer held (its link ended,
    /// the take-over failed): the outage no longer says the rules hold.
    void captureReleased();
    /// What the extension linked now does without the kernel's help (identification through
    /// /proc, or every application captured), and why; none where the kernel does both. Said
    /// while the rules hold.
    void setCaptureFallback(std::optional<CaptureFallback> fallback);
    /// What the window says about the rules; none while they hold as they should.
    const std::optional<RulesNotice>& rulesNotice() const { return rulesNotice_; }
    /// How long the notice that the rules are back stays.
    static constexpr std::chrono::seconds rulesBackNoticeTime{10};

    // ---- retry bookkeeping that several concerns read and write
    bool isTerminating = false;
    RestartSettings settings;
    /// The crashes of the extension within the window; a successful restart keeps them.
    CrashWindow crashWindow;
    std::int64_t consecutiveFailures() const { return crashWindow.count(now()); }
    /// The user's restart, a sleep or a reset: the crashes so far count no more.
    void clearCrashes() { crashWindow.clear(now()); }
    /// Counts the crash at `at` (of `pid` when known) and those the supervisor recorded within
    /// the window, also of processes the application never linked to.
    void countCrash(kv::Date at, std::optional<int> pid);
    std::optional<kv::Date> lastRestartTime;
    RetryHistory retryHistory;
    bool isShowingUnrecoverableDialog = false;
    bool isManualRestart = false;
    std::optional<kv::Date> lastManualRestartTime;
    // The state that the link's first notice of a loss found (the link reports the loss before
    // it hands it over); kept until the loss is handled or a new link is on its way.
    std::optional<ExtensionState> stateWhenLinkLost;
    /// The extension process of the newest link, kept after the link is lost: its supervisor's
    /// record of that process's end tells how the link ended.
    std::optional<int> linkedExtensionPid;
    /// The process whose recorded end a lost link's handling waits for, while it waits.
    std::optional<int> endBeingLookedUp;

    /// The one slot of a pending restart or reconnection: sleep, stop, wake and termination
    /// empty it.
    std::optional<kv::task::ScheduledCall> reconnectionTimer;
    void armReconnectionTimer(double seconds, std::function<void()> fire);
    void invalidateReconnectionTimer() { reconnectionTimer.reset(); }

    // ---- journal
    kv::Date now() const;
    void logJournal(EventType type, EventSource source, std::string message, std::optional<EventDetails> details,
                    EventSeverity severity);
    ConnectionHealth healthRecord(bool isConnected, std::optional<std::string> errorMessage,
                                  std::int64_t attempts) const;

    // ---- tasks
    /// Counts a wait in progress for isIdle() while it lives.
    class PendingWait {
    public:
        explicit PendingWait(LifecycleCore& core) : count_(core.pendingWaits_) { ++count_; }
        ~PendingWait() { --count_; }
        PendingWait(const PendingWait&) = delete;
        PendingWait& operator=(const PendingWait&) = delete;

    private:
        std::size_t& count_;
    };
    kv::task::Scheduler& scheduler() { return services.scheduler; }
    kv::task::CancellationToken lifetime() const { return lifetime_.token(); }
    bool isIdle() const { return runningTasks_ == 0 && pendingWaits_ == 0; }
    /// Ends every wait of the manager's tasks.
    void cancelTasks() { lifetime_.cancel(); }
    void throwIfShutDown() const;
    /// Runs `body` as a detached task that keeps the owner alive; an escaping error is logged.
    void spawn(std::function<kv::task::Async<void>()> body, std::string label);
    /// Waits `seconds`; kv::task::CancellationError when the manager shuts down first.
    kv::task::Async<void> pause(double seconds);
    /// Whether `send` replied true within `timeout`; kv::task::CancellationError on shutdown.
    kv::task::Async<bool> expectTrue(std::chrono::milliseconds timeout,
                                     std::function<void(std::function<void(bool)>)> send);

private:
    /// The notice for the state now, after a change from `old`.
    void updateRulesNotice(ExtensionState old);

    std::optional<RulesOutage> outage_;
    std::optional<RulesNotice> rulesNotice_;
    std::optional<CaptureFallback> captureFallback_;
    std::optional<kv::task::ScheduledCall> rulesBackTimer_;
    bool everLinked_ = false;

    static kv::task::Task runDetached(LifecycleCore& core, std::shared_ptr<void> keepAlive,
                                      std::function<kv::task::Async<void>()> body, std::string label);

    kv::task::CancellationSource lifetime_;
    std::size_t runningTasks_ = 0;
    std::size_t pendingWaits_ = 0;
};

}  // namespace lifecycle
}  // namespace kv::app

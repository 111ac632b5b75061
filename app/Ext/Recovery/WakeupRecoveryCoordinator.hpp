#pragma once
// Brings the extension back to health after a wake or a forced retry: tells it to
// enter recovery mode for the window, lets the system settle, then repeats attempts
// (probe, rebuild the link and re-send the profile, force-start the proxy service,
// verify) on a fixed back-off until it is healthy or the window is spent, and tells
// it to leave recovery mode unless a newer session has started.
//
// Everything runs on the GUI thread, so its steps never interleave; at every wait
// other calls (a sleep or wake notice, a cancel, a new start) may run in between. One
// recovery runs at a time: a new start or a sleep or wake notice cancels the old one,
// which ends with kv::task::CancellationError at its next wait or check. A request in
// flight is not cut short: it ends with its reply or its time-out. Only shutdown() ends
// every wait at once, requests included.

#include "app/Ext/Recovery/RecoveryLink.hpp"
#include "app/Models/Recovery/RecoveryState.hpp"
#include "platform/qt/Async.hpp"
#include "platform/qt/Scheduler.hpp"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::app {

class WakeupRecoveryCoordinator final : public std::enable_shared_from_this<WakeupRecoveryCoordinator> {
public:
    /// Has the active profile re-sent to the extension (loading the profile list first
    /// when none is active) and reports whether the extension took it, once, from any thread.
    using ProfileResend = std::function<void(std::function<void(bool)> completion)>;

    struct Dependencies {
        /// The link; once gone, the phases fail with xpcClientUnavailable.
        std::weak_ptr<RecoveryLink> xpcClient;
        /// The extension installer, delegate of a rebuilt link; once gone, the
        /// reconnection fails with dependencyUnavailable.
        std::weak_ptr<AppCommunicationDelegate> extensionInstaller;
        ProfileResend reloadOrResendActiveProfile;
    };

    /// Phase idle, no session. `scheduler` (the GUI thread's) must outlive the coordinator
    /// and every run it starts.
    static std::shared_ptr<WakeupRecoveryCoordinator> create(Dependencies dependencies, kv::task::Scheduler& scheduler);

    void notifySleepDetected();
    void notifyWakeDetected();
    /// Opens a session and runs one recovery with the window `maxRecoveryDuration`;
    /// returns when it succeeded, throws RecoveryFailure when it failed and
    /// kv::task::CancellationError when it was cancelled (a newer start, a sleep or
    /// wake notice, cancelRecovery()).
    kv::task::Async<void> startRecovery(std::chrono::milliseconds maxRecoveryDuration);
    /// Cancels and drops the stored run and ends the session; the phase stays.
    void cancelRecovery();
    /// Ends the coordinator's work before the link goes: the run and every request in flight
    /// end at their waits with kv::task::CancellationError, and later starts and requests end
    /// at once. The ended waits resume in later turns of the GUI thread: the owner runs them
    /// until isIdle().
    void shutdown();
    /// No run and no request of the coordinator is in progress.
    bool isIdle() const { return busy_ == 0; }

    const RecoveryPhase& currentPhase() const { return currentPhase_; }
    const std::optional<std::string>& sessionID() const { return sessionID_; }
    bool hasRecoveryTask() const { return recoveryTask_.has_value(); }

    /// Tells the extension to leave recovery mode (2 s guard); never fails.
    kv::task::Async<void> notifyExtensionExitRecoveryMode();

    /// Observers are held weakly and told of every phase change and every success.
    void addObserver(std::weak_ptr<RecoveryObserver> observer);

    struct Passkey {
    private:
        friend class WakeupRecoveryCoordinator;
        Passkey() = default;
    };
    WakeupRecoveryCoordinator(Passkey, Dependencies dependencies, kv::task::Scheduler& scheduler);

private:
    using Token = kv::task::CancellationToken;
    using Ms = std::chrono::milliseconds;

    struct WeakObserver {
        std::weak_ptr<RecoveryObserver> observer;
    };

    static kv::task::Async<void> recoveryTaskBody(std::shared_ptr<WakeupRecoveryCoordinator> self, Ms window,
                                                  Token token);
    kv::task::Async<void> performRecovery(Ms window, Token token);
    kv::task::Async<void> runRecoveryUntilHealthyOrTimedOut(Ms window, Token token);
    kv::task::Async<void> stabilizationPhase(Token token);
    kv::task::Async<void> recoveryPhase(ExtensionHealthStatus healthStatus, Token token);

    // Counts work in progress for isIdle() while it lives.
    class Busy {
    public:
        explicit Busy(std::shared_ptr<WakeupRecoveryCoordinator> self) : self_(std::move(self)) { ++self_->busy_; }
        ~Busy() { --self_->busy_; }
        Busy(const Busy&) = delete;
        Busy& operator=(const Busy&) = delete;

    private:
        std::shared_ptr<WakeupRecoveryCoordinator> self_;
    };

    kv::task::Async<ExtensionHealthStatus> healthCheckPhase();
    kv::task::Async<void> xpcReconnectionPhase(Token token);
    kv::task::Async<void> serviceRestartPhase(Token token);
    kv::task::Async<bool> verifyExtensionAutoRestart(Token token);

    kv::task::Async<void> notifyExtensionEnterRecoveryMode(Ms duration);
    kv::task::Async<void> notifyExtensionExitRecoveryModeIfCurrentSession(std::optional<std::string> session);
    kv::task::Async<void> resendActiveProfileToExtension();
    /// Sleeps on the scheduler; throws CancellationError when cancelled during or
    /// before the wait.
    kv::task::Async<void> pause(Ms delay, Token token);

    void transitionPhase(RecoveryPhase to);
    void notifyCompletion(double seconds);
    void cleanupObservers();

    Dependencies dependencies_;
    kv::task::Scheduler& scheduler_;

    RecoveryPhase currentPhase_ = RecoveryPhase::idle();
    std::optional<kv::task::Job<void>> recoveryTask_;
    std::optional<kv::Date> recoveryStartTime_;
    std::optional<std::string> sessionID_;
    std::vector<WeakObserver> observers_;
    kv::task::CancellationSource lifetime_;
    std::size_t busy_ = 0;
};

/// Description text of a run's error: a RecoveryError's own text, else what() says.
std::string recoveryErrorText(const std::exception_ptr& error);

}  // namespace kv::app

#pragma once
// The restart after a crash with its back-off, the reconnection with its strategy, and the
// retry settings.

#include "app/Ext/Lifecycle/LifecycleCore.hpp"
#include "app/Models/Recovery/RecoveryStrategy.hpp"

namespace kv::app::lifecycle {

class StartAndRestart;
class WakeRecovery;
class LifecyclePrompts;

class AutomaticRestart {
public:
    AutomaticRestart(LifecycleCore& core, StartAndRestart& starts, WakeRecovery& wake, LifecyclePrompts& prompts);

    double calculateBackoffDelay();
    void startAutoRestartAfterCrash();
    void startAutoReconnection();
    kv::task::Async<void> attemptAutoRestart();
    kv::task::Async<void> attemptReconnection();
    /// Why the supervisor runs a new extension: it restarted a crashed one, or someone asked
    /// for a restart (an upgrade, a service restart), which is no crash.
    enum class Relink { afterCrash, afterRequest };
    /// After an end that the extension's supervisor answers by itself: once it reports the
    /// restarted extension ready, links to it (the profile follows the link) without a stop,
    /// a pause or a back-off; without such a report, the restart with back-off after a crash,
    /// the reconnection after a requested restart.
    void relinkAfterSupervisorRestart(std::optional<int> endedPid, Relink cause);
    kv::task::Async<void> attemptRelink(std::optional<int> endedPid, Relink cause);
    /// The supervisor ended or gave up: a new start at once (the activation starts a new
    /// supervisor), without a stop, a pause or a back-off; a pending retry is dropped. One at
    /// a time; a failed one goes on as the reconnection.
    void takeOver();
    kv::task::Async<void> attemptTakeOver();
    bool isTakingOver() const { return takingOver_; }
    /// Asks the supervisor (where there is one) whether it is lost; true when it is and its
    /// loss was handled (journalled, shown, taken over where restarts go on).
    kv::task::Async<bool> tookOverLostSupervisor();
    /// The supervisor followed ended or gave up: journalled, shown, and taken over at once.
    void handleSupervisorLoss(const SupervisorReport& report);
    /// A failed link of an application whose program file was replaced (an upgrade) ends in a
    /// relaunch into the new program; true when that began.
    bool relaunchIfUpgraded(const std::string& failure);
    /// After a start that failed: logged and kept, then a relaunch into an upgrade or a reconnection.
    void afterFailedStart(const std::string& failure);
    void updateRetryStrategy(std::optional<std::int64_t> maxRetries, std::optional<double> baseDelay,
                             std::optional<double> backoffMultiplier, std::optional<double> maxDelay);
    void resetRetryState();
    const RecoveryStrategy& currentRecoveryStrategy() const { return currentRecoveryStrategy_; }
    /// The last automatic start's failure, named when the attempts are spent; a link forgets it.
    void noteStartFailure(std::optional<std::string> failure) { lastStartFailure_ = std::move(failure); }

private:
    /// True (and says why when it is a choice) when an automatic restart is not to run now.
    bool skipsAutoRestart();
    /// Logs how an automatic restart that took `duration` seconds ended; true when it succeeded.
    bool reportAutoRestart(const std::optional<std::string>& failure, double duration);

    LifecycleCore& core_;
    StartAndRestart& starts_;
    WakeRecovery& wake_;
    LifecyclePrompts& prompts_;
    std::mt19937_64 jitter_;
    RecoveryStrategy currentRecoveryStrategy_;
    std::optional<std::string> lastStartFailure_;
    bool relaunching_ = false;
    bool takingOver_ = false;
};

}  // namespace kv::app::lifecycle

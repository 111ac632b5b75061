#pragma once
// The extension's start-up check, start and stop, the one restart sequence (stop, pause,
// start) and the restarts built on it: the user's, the quick one after an outside stop, and
// the forced reset.

#include "app/Ext/Lifecycle/LifecycleCore.hpp"

namespace kv::app::lifecycle {

class CrashWatch;
class AutomaticRestart;
class WakeRecovery;

class StartAndRestart {
public:
    StartAndRestart(LifecycleCore& core, CrashWatch& crashWatch, AutomaticRestart& automatic, WakeRecovery& wake)
        : core_(core), crashWatch_(crashWatch), automatic_(automatic), wake_(wake) {}

    kv::task::Async<void> checkCurrentExtensionStatus();
    kv::task::Async<bool> attemptDirectConnection();
    /// Throws StartFailure.
    kv::task::Async<void> startExtension(StartOrigin origin = StartOrigin::user);
    /// Starts; the failure's text, none on success. Cancellation still throws.
    kv::task::Async<std::optional<std::string>> startFailure(StartOrigin origin);
    kv::task::Async<void> stopExtension();
    /// Stops; the failure's text, none on success. Cancellation still throws.
    kv::task::Async<std::optional<std::string>> stopFailure();
    /// Throws StartFailure, or kv::task::CancellationError when the pause was cut short.
    kv::task::Async<void> restartExtension();
    /// A new link to the extension, bounded; false when it did not come.
    kv::task::Async<bool> connectLink();
    /// Asks the linked extension to start its proxy service, bounded.
    kv::task::Async<bool> forceStartService();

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

    // ---- manual and quick restart
    void markAsManualRestart();
    void clearManualRestartFlag();
    /// Stops the timer that clears the manual-restart mark, leaving the mark.
    void cancelManualRestartTimeout() { manualRestartTimeout_.reset(); }
    void cleanupAllRetryStates();
    bool detectExternalManualStop(ExtensionState stateAtLoss);
    void handleExternalManualStop();
    kv::task::Async<void> performQuickRestart();
    kv::task::Async<void> manualRestartExtension();
    kv::task::Async<void> refreshExtensionStatus();
    kv::task::Async<void> forceResetExtensionState();

private:
    /// The start bookkeeping shared by every start: the state, the link time and the health.
    void recordLinked();

    LifecycleCore& core_;
    CrashWatch& crashWatch_;
    AutomaticRestart& automatic_;
    WakeRecovery& wake_;
    std::optional<kv::task::ScheduledCall> manualRestartTimeout_;
};

}  // namespace kv::app::lifecycle

#pragma once
// Sleep and wake: the wake-up recovery session, its coordinator run, the forced restart after
// a wake and the recovery's end.

#include "app/Ext/Lifecycle/LifecycleCore.hpp"

namespace kv::app::lifecycle {

class StartAndRestart;
class CrashWatch;
class LifecyclePrompts;

class WakeRecovery {
public:
    WakeRecovery(LifecycleCore& core, StartAndRestart& starts, CrashWatch& crashWatch, LifecyclePrompts& prompts)
        : core_(core), starts_(starts), crashWatch_(crashWatch), prompts_(prompts) {}

    const std::optional<WakeupRecoverySession>& session() const { return session_; }
    /// Ends the open session, if any, without its end's work.
    void dropSession() { session_.reset(); }
    /// Open while less than its window has passed since its start.
    bool isInWakeupRecovery() const;
    /// Seconds left in the open session; 0 without one.
    double sessionRemaining() const;

    void handleSystemSleep();
    void handleSystemWake();
    kv::task::Async<void> forceRestartExtensionAfterWake();
    kv::task::Async<void> forceRetryWakeupRecovery();
    void finishWakeupRecoverySuccess(const std::optional<kv::UUID>& sessionID, const std::string& message);
    kv::task::Async<void> finishWakeupRecoveryFailure(std::optional<kv::UUID> sessionID, std::string error);
    bool isCurrentWakeupRecoverySession(const std::optional<kv::UUID>& sessionID) const;
    kv::task::Async<void> cancelWakeupRecovery(std::string reason);
    /// Cancels the coordinator's run; true when it had a session or a run, so that the
    /// extension is in recovery mode and must be told to leave it.
    bool cancelCoordinatorRun();
    /// Tells the extension to leave its recovery mode (the coordinator bounds the wait).
    kv::task::Async<void> notifyExtensionExitRecoveryMode();

private:
    /// A new wake-up recovery window of `seconds`, replacing any open one.
    WakeupRecoverySession openSession(double seconds);
    kv::task::Async<void> wakeRecoveryTask(kv::UUID session);
    /// One run of the recovery coordinator: cancelled, or failed with the error's text.
    struct CoordinatorRunEnd {
        bool cancelled = false;
        std::optional<std::string> failure;
    };
    kv::task::Async<CoordinatorRunEnd> runCoordinatorRecovery(RecoveryCoordination& coordinator,
                                                              std::chrono::seconds window);

    LifecycleCore& core_;
    StartAndRestart& starts_;
    CrashWatch& crashWatch_;
    LifecyclePrompts& prompts_;
    std::optional<WakeupRecoverySession> session_;
};

}  // namespace kv::app::lifecycle
